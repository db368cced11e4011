// Weighted random-intercept linear mixed model fitted by profiled REML. Two
// passes over the rows form per-group weighted means and pooled within-group
// cross products; every evaluation of the criterion after that costs
// O(G p^2 + p^3), independent of the row count.
// Matrices are dense row-major vectors of double.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace raravuzi {

// Sufficient statistics of one fit, formed about weighted means so that no
// evaluation subtracts large, nearly equal numbers. They describe a working
// problem equivalent to the given one:
//  - when the design has a constant column (the intercept), every other column
//    is centred on its overall weighted mean, z_j = x_j - centre_j; that takes
//    centre_j / intercept_value times the intercept column from x_j, a change
//    of coefficients of determinant 1 that leaves log det X'V^-1 X as it is;
//  - the response is replaced by y - Z t for a pilot coefficient t (weighted
//    least squares ignoring the groups), which moves the coefficients by t
//    and leaves every residual, and so theta and sigma, unchanged.
// Per group the weighted means of z and of the working response remain; the
// within-group centred cross products are pooled over the groups.
struct LmerWorkspace {
  int n_obs = 0;                        // N, rows of the design
  int n_coef = 0;                       // p, columns of the design
  int n_groups = 0;                     // G
  std::vector<double> group_w;          // G: sum of weights per group
  std::vector<double> group_mean_x;     // G x p: weighted means of z per group
  std::vector<double> group_mean_y;     // G: weighted mean of the working response
  std::vector<double> within_xx;        // p x p: sum of w (z - zbar_g)(z - zbar_g)'
  std::vector<double> within_xy;        // p: the same with the working response
  double within_yy = 0.0;               // the same of the working response with itself
  int intercept = -1;                   // the constant column, or -1 when none is used
  double intercept_value = 1.0;         // its value on every row
  std::vector<double> centre;           // p: centre_j (0 for the intercept, all 0 without one)
  std::vector<double> response_shift;   // p: t, in the coefficients of z
};

// Sums of the rows: one pass of weighted incremental (West) updates for the
// group means and pooled within-group cross products, then one pass for the
// working response. design is column-major N x p; group holds 1-based codes
// in 1..n_groups. A code outside that range or a negative weight is refused;
// a zero weight is allowed.
LmerWorkspace lmer_workspace(const double* design, int n_obs, int n_coef, const double* response,
                             const double* weights, const int* group, int n_groups);

// The working coefficients and p x p coefficient matrices back in the
// coefficients of the given design: beta = T (beta_z + t) and M = T M_z T',
// where T differs from the identity only in the intercept's row.
std::vector<double> design_coefficients(const LmerWorkspace& ws, const std::vector<double>& beta_z);
std::vector<double> design_matrix(const LmerWorkspace& ws, const std::vector<double>& m_z);

// y = A x for an n x n matrix A.
std::vector<double> mat_vec(int n, const std::vector<double>& a, const std::vector<double>& x);

// A Cholesky pivot at or below this fraction of the diagonal element it
// came from counts as zero: the column is, up to rounding, a combination of
// the ones before it. The fraction is 1 - R^2 of the column on the earlier
// ones under the metric of A, so rescaling a column cannot change it.
// Rounding leaves a truly dependent column at 1e-16..1e-13 of its diagonal
// (the top of that range for sums over a million rows); above 1e-10 the
// pivot keeps about five significant digits, so log det A follows theta
// rather than rounding noise. A column refused has a variance inflation
// above 1e10.
constexpr double kPivotTolerance = 1e-10;

// Inverse and log-determinant of a symmetric positive definite matrix from
// its lower triangle. False, with the outputs unusable, at the first pivot
// that is not above kPivotTolerance times its diagonal element and above 0
// (NaN included).
bool chol_inverse(const std::vector<double>& a, int n, std::vector<double>& inverse,
                  double& log_det);

// Profiled REML deviance at theta, less constants; +inf when X'V^-1 X is not
// positive definite or the residual sum of squares is not positive. It is
// computed on the working problem, whose deviance equals the given one's.
double reml_criterion(const LmerWorkspace& ws, double theta);

// The theta values scanned before the one-dimensional search: 0, then 10^e
// for e = -4, -3.95, ... accumulated by repeated addition (161 values).
std::vector<double> reml_theta_grid();

// Index of the smallest value; a later value replaces the current best only
// when strictly smaller, so ties keep the first and NaN never wins.
std::size_t first_minimum(const std::vector<double>& values);

// Brent's golden-section and parabolic minimisation of f on [lower, upper],
// at most 500 iterations after the first evaluation.
template <class F>
double brent_minimise(F&& f, double lower, double upper, double tol) {
  const double golden = 0.3819660112501051;
  double a = lower, b = upper;
  double x = a + golden * (b - a), w = x, v = x;
  double fx = f(x), fw = fx, fv = fx;
  double step = 0.0, prev = 0.0;
  for (int iter = 0; iter < 500; ++iter) {
    const double xm = 0.5 * (a + b);
    const double tol1 = 1e-12 * std::fabs(x) + tol / 3.0;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) return x;
    bool golden_step = true;
    if (std::fabs(prev) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0)
        p = -p;
      else
        q = -q;
      r = prev;
      prev = step;
      if (!(std::fabs(p) >= std::fabs(0.5 * q * r) || p <= q * (a - x) || p >= q * (b - x))) {
        golden_step = false;
        step = p / q;
        const double u = x + step;
        if (u - a < tol2 || b - u < tol2) step = x < xm ? tol1 : -tol1;
      }
    }
    if (golden_step) {
      prev = x < xm ? b - x : a - x;
      step = golden * prev;
    }
    const double u = std::fabs(step) >= tol1 ? x + step : (step > 0.0 ? x + tol1 : x - tol1);
    const double fu = f(u);
    if (fu <= fx) {
      if (u < x)
        b = x;
      else
        a = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return x;
}

// Brent on the REML criterion.
double brent_minimise(const LmerWorkspace& ws, double lower, double upper, double tol);

struct RemlTheta {
  bool ok = false;  // false when no grid value has a finite criterion
  double theta = 0.0;
};

// The REML optimum of theta: grid scan, bracket (with the probe at 1e-7 when
// the grid favours 0), Brent, and the comparison with theta = 0.
RemlTheta reml_theta(const LmerWorkspace& ws);

struct LmerFit {
  bool ok = false;
  std::vector<double> beta;         // p
  double theta = 0.0;
  double sigma = 0.0;
  std::vector<double> vcov;         // p x p
  double hessian[4] = {0, 0, 0, 0}; // (theta, sigma) x (theta, sigma), row-major
  std::vector<double> dvcov_theta;  // p x p
  std::vector<double> dvcov_sigma;  // p x p
};

// Estimates at the REML optimum and the derivatives that small-sample degrees
// of freedom need. Not ok when N <= p, no grid value is finite, X'V^-1 X is
// singular at the optimum or its residual sum of squares is not positive.
LmerFit lmer_fit(const LmerWorkspace& ws);

}  // namespace raravuzi
