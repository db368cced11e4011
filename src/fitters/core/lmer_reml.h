// Weighted random-intercept linear mixed model fitted by profiled REML. One
// pass over the rows forms per-group weighted sums; every evaluation of the
// criterion after that costs O(G p^2 + p^3), independent of the row count.
// Matrices are dense row-major vectors of double.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace raravuzi {

// Sufficient statistics of one fit.
struct LmerWorkspace {
  int n_obs = 0;                  // N, rows of the design
  int n_coef = 0;                 // p, columns of the design
  int n_groups = 0;               // G
  std::vector<double> group_w;    // G: sum of weights per group
  std::vector<double> group_wy;   // G: sum of w y per group
  std::vector<double> group_wx;   // G x p: sum of w x per group and column
  std::vector<double> xtwx;       // p x p: X'WX
  std::vector<double> xtwy;       // p: X'Wy
  double ytwy = 0.0;              // y'Wy
};

// Sums of one pass over the rows. design is column-major N x p; group holds
// 1-based codes in 1..n_groups. A code outside that range or a negative
// weight is refused; a zero weight is allowed.
LmerWorkspace lmer_workspace(const double* design, int n_obs, int n_coef, const double* response,
                             const double* weights, const int* group, int n_groups);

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
// positive definite or the residual sum of squares is not positive.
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
