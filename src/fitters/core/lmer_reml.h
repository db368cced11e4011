// Weighted random-intercept linear mixed model fitted by profiled REML. One
// pass over the rows forms each group's weighted means and the Householder R
// of the rows' within-group deviations; everything after it works on those
// sums: the rank and whether theta is identified are decided there, and every
// evaluation of the criterion works on per-group sums in an orthonormal basis
// of the column space, at a cost of O(G p^2 + p^3) independent of the row
// count. Rows of weight 0 are in no sum, and a group with no row of positive
// weight is no group of the fit.
// Matrices are dense row-major vectors of double, except the G x p group
// means, whose columns are read whole by each evaluation of the criterion.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace raravuzi {

// A design column whose distance from the span of the other columns, in the
// weighted metric, is at or below this fraction of its own length counts as a
// combination of them, and the design as not of full rank. Where the columns
// span the constant vector (the column space of an intercept, of a coded
// factor and its levels) every column is measured about its weighted mean:
// the fraction is then sqrt(1 - R^2) of the column on the others, which a
// column recoded as a + b x (b != 0) shares with x, so that the verdict and
// the basis the fit builds are those of the column space, whatever its
// coding. Elsewhere it is measured about the origin. Householder QR leaves a
// truly dependent column at 1e-16..1e-13 of its length; above 1e-10 the basis
// still resolves that column's own direction to about six digits.
constexpr double kRankTolerance = 1e-10;

// The restricted likelihood reads the data through the error contrasts K'y
// (K an orthonormal basis of the weighted design's orthogonal complement),
// whose covariance is sigma^2 (I + lambda K'ZZ'K), Z the weighted group
// indicators. It is flat in theta exactly when K'ZZ'K is a multiple c I: then
// only sigma^2 (1 + lambda c) is identified. c = 0 when the design spans every
// group indicator, judged per indicator by kRankTolerance as a column would
// be. Otherwise the eigenvalues of K'ZZ'K, through their first two moments,
// must not all be equal: their squared coefficient of variation at or below
// this bound counts as equal. The designs it catches (every group one row of
// equal weight, N = p + 1, and their mixtures) give 0 up to rounding, near
// 1e-16 times the design's condition number; a relative spread of 1e-4 in
// the eigenvalues, which still moves the criterion in theta, gives 1e-8.
constexpr double kFlatDispersion = 1e-9;

// Sufficient statistics of one fit. They describe a working problem
// equivalent to the given one:
//  - weights divided by their mean m, so that the search in theta does not
//    depend on the weights' units (theta = theta_w / sqrt(m), sigma scales by
//    sqrt(m));
//  - the design replaced by an orthonormal basis Z of its weighted column
//    space (Z'WZ = I), rotated so that its between-group cross products are
//    diagonal; a coefficient u on Z is T u on the given columns;
//  - the response replaced by its residual from a pilot fit (coefficients
//    `pilot`: the within-group fit on the directions that vary within
//    groups, the least-squares fit on the others), divided by a power of two
//    s that brings it near unit scale.
// Per group the weighted means of Z and of the working response remain, and
// the within-group centred cross products pooled over the groups.
struct LmerWorkspace {
  int n_obs = 0;                        // N, rows of positive weight
  int n_coef = 0;                       // p, columns of the design
  int n_groups = 0;                     // G, groups with a row of positive weight
  bool usable = true;                   // false: not of full rank, or data not finite
  bool identified = true;               // false: the restricted likelihood is flat in theta
  double weight_mean = 1.0;             // m
  double response_scale = 1.0;          // s
  std::vector<double> group_w;          // G: sum of the working weights per group, in code order
  std::vector<double> group_mean_x;     // G x p, column-major: weighted means of Z per group
  std::vector<double> group_mean_y;     // G: weighted mean of the working response
  std::vector<double> within_xx;        // p x p: sum of w (z - zbar_g)(z - zbar_g)'
  std::vector<double> within_xy;        // p: the same with the working response
  double within_yy = 0.0;               // the same of the working response with itself
  std::vector<double> to_design;        // p x p: T, times s
  std::vector<double> pilot;            // p: the least-squares coefficients of the given design
  double log_det_offset = 0.0;          // criterion of the given problem less the working one's
};

// Sums of the rows. design is column-major N x p; group holds 1-based codes
// in 1..n_groups. A code outside that range or a negative weight is refused;
// a zero weight is allowed, and its row is in no sum (its values must still be
// finite). A design not of full rank (kRankTolerance), or any value that is
// not finite, leaves the workspace not usable.
LmerWorkspace lmer_workspace(const double* design, int n_obs, int n_coef, const double* response,
                             const double* weights, const int* group, int n_groups);

// Coefficients u on the working basis as coefficients of the given design
// (pilot + T u), and a p x p matrix M on the basis as T M T'.
std::vector<double> design_coefficients(const LmerWorkspace& ws, const std::vector<double>& u);
std::vector<double> design_matrix(const LmerWorkspace& ws, const std::vector<double>& m);

// Profiled REML deviance of the given problem at theta, less constants; +inf
// when the workspace is not usable, X'V^-1 X is not positive definite or the
// residual sum of squares is not above 1e-10 of y'V^-1 y (zero up to the
// rounding it is formed with).
double reml_criterion(const LmerWorkspace& ws, double theta);

// The same of the working problem at its theta_w = theta sqrt(m); the two
// differ by ws.log_det_offset.
double working_criterion(const LmerWorkspace& ws, double theta_w);

// The theta values scanned before the one-dimensional search: 0, then 10^e
// for e = -4, -3.95, ... accumulated by repeated addition (161 values).
std::vector<double> reml_theta_grid();

// Index of the smallest value; a later value replaces the current best only
// when strictly smaller, so ties keep the first and NaN never wins.
std::size_t first_minimum(const std::vector<double>& values);

// The grid scan continues past its last value, in the same steps, while the
// criterion keeps falling, up to this theta of the working problem (a
// random-intercept variance 1e28 times the residual one, beyond the 1e24 of
// a ratio of standard deviations of 1e12 that the within-group differences
// still resolve); an optimum beyond it is not resolved and the fit is refused.
constexpr double kThetaCeiling = 1e14;

struct RemlTheta {
  bool ok =
      false;  // false when no grid value has a finite criterion, or the optimum is beyond reach
  double theta = 0.0;  // theta_w, of the working problem
};

// The REML optimum of theta: grid scan (continued past its end while the
// criterion falls), bracket (with the probe at 1e-7 when the grid favours 0),
// Brent, and the comparison with theta = 0. All on the working problem. Not
// ok either when a best value beside 0 has a neighbour that is not finite.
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
// of freedom need, in the units of the given problem. Not ok when N <= p, the
// workspace is not usable, theta is not identified, no grid value is finite, the optimum is beyond
// kThetaCeiling, X'V^-1 X is singular at the optimum or its residual sum of
// squares is not positive.
LmerFit lmer_fit(const LmerWorkspace& ws);

}  // namespace raravuzi
