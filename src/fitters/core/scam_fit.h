// Penalised least squares with coefficients that may be held positive as the
// exponential of a working value, fitted from sufficient statistics (X'X, X'y,
// y'y, n) at fixed smoothing parameters and scored by GCV with its gradient in
// the log smoothing parameters. Matrices are dense row-major p x p.
#pragma once

#include <vector>

namespace raravuzi {

struct ScamProblem {
  int n_coef = 0;                               // p
  int n_obs = 0;                                // n, used only in GCV
  std::vector<double> xtx;                      // p x p: X'X
  std::vector<double> xty;                      // X'y, p values read
  double yy = 0.0;                              // y'y
  std::vector<std::vector<double>> penalties;   // m matrices p x p
  std::vector<char> mono;                       // p: nonzero where b_i = exp(u_i)
};

struct ScamFit {
  std::vector<double> work_coef;  // u
  std::vector<double> coef;       // b
  std::vector<double> xt_resid;   // X'y - X'X b
  std::vector<double> dgcv;       // m: d GCV / d rho_j
  double rss = 0.0;
  double gcv = 0.0;
  double edf = 0.0;
  bool converged = false;
};

struct ScamScore {
  double gcv = 0.0;          // +inf when the fit did not converge
  double scale = 0.0;        // rss / (n - edf)
  std::vector<double> grad;  // m, empty when the fit did not converge
  ScamFit fit;
  bool ok = false;
};

// y'y / n, the unit of y^2 that the fit's rules are read in; 1 where y is all
// zero and so has no scale.
double scam_mean_square_y(const ScamProblem& prob);

// Newton fit at smoothing parameters lambda (m values) from the working
// coefficients warm (p values); edf, GCV and its gradient once converged.
ScamFit scam_inner_fit(const ScamProblem& prob, const std::vector<double>& lambda,
                       const std::vector<double>& warm);

// The fit at lambda = exp(rho); warm is replaced by its working coefficients
// only when it converged.
ScamScore scam_gcv(const std::vector<double>& rho, const ScamProblem& prob,
                   std::vector<double>& warm);

// The free, unpenalised coefficients (none monotone, none in a penalty or a
// held block) re-expressed on an orthonormal basis of their columns: X_U is
// replaced by X_U L'^-1, L the lower Cholesky factor of X_U'X_U. The problem
// is the same, but a column such as a calendar year beside an intercept no
// longer makes X'X near singular or rss the difference of huge terms. Empty
// where there is no such coefficient; empty and singular where their X'X is
// numerically singular, so that the data do not identify them (the problem
// is then left as given).
struct ScamBasis {
  std::vector<int> cols;  // the coordinates re-expressed, increasing
  std::vector<double> l;  // k x k lower factor, k = cols.size()
  bool singular = false;  // the free columns' X'X has lost a column
};

// Rewrites prob on that basis; held marks coordinates that must keep their
// meaning (those the caller reads by block).
ScamBasis scam_free_basis(ScamProblem& prob, const std::vector<char>& held);

// Coefficients given on the original columns to the basis (b_U <- L' b_U),
// and back (b_U <- L'^-1 b_U).
void scam_to_basis(const ScamBasis& basis, std::vector<double>& coef);
void scam_from_basis(const ScamBasis& basis, std::vector<double>& coef);

}  // namespace raravuzi
