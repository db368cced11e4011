// Profiled REML fit of the weighted random-intercept model. For group g the
// marginal covariance is sigma^2 (W_g^-1 + lambda 1 1'), whose inverse is
// W_g - c_g (W_g 1)(W_g 1)' with c_g = lambda / (1 + lambda n_g). Writing each
// row as its group's weighted mean plus a deviation, X'V^-1 X is the pooled
// within-group cross product plus sum_g n_g / (1 + lambda n_g) xbar_g xbar_g',
// a sum of positive parts; X'V^-1 y and y'V^-1 y likewise.
#include "fitters/core/lmer_reml.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace raravuzi {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using Vec = std::vector<double>;

// X'V^-1 X, X'V^-1 y and y'V^-1 y of the working problem, or their
// derivatives in lambda: the within-group parts (values only) plus each
// group's means weighted by coef(n_g). lower_only leaves the matrix above its
// diagonal untouched, for callers that only factorise it.
struct Quadratics {
  Vec a;     // p x p
  Vec b;     // p
  double s;  // scalar
};

template <class Coef>
Quadratics between_plus(const LmerWorkspace& ws, Coef coef, bool with_within,
                        bool lower_only = false) {
  const int p = ws.n_coef;
  Quadratics q;
  if (with_within) {
    q.a = ws.within_xx;
    q.b = ws.within_xy;
    q.s = ws.within_yy;
  } else {
    q.a.assign(static_cast<std::size_t>(p) * p, 0.0);
    q.b.assign(p, 0.0);
    q.s = 0.0;
  }
  for (int g = 0; g < ws.n_groups; ++g) {
    const double h = coef(ws.group_w[g]);
    const double my = ws.group_mean_y[g];
    const double* mx = ws.group_mean_x.data() + static_cast<std::size_t>(g) * p;
    for (int i = 0; i < p; ++i) {
      const double hi = h * mx[i];
      q.b[i] += hi * my;
      double* row = q.a.data() + static_cast<std::size_t>(i) * p;
      const int end = lower_only ? i + 1 : p;
      for (int j = 0; j < end; ++j) row[j] += hi * mx[j];
    }
    q.s += h * my * my;
  }
  return q;
}

// n / (1 + lambda n): what a group's means weigh in the marginal quadratics.
Quadratics marginal(const LmerWorkspace& ws, double lambda, bool lower_only = false) {
  return between_plus(ws, [lambda](double n) { return n / (1.0 + lambda * n); }, true,
                      lower_only);
}

double dot(const Vec& x, const Vec& y) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
  return s;
}

// x' A y for an n x n matrix A.
double quad_form(int n, const Vec& x, const Vec& a, const Vec& y) { return dot(x, mat_vec(n, a, y)); }

// A B for n x n matrices.
Vec mat_mul(int n, const Vec& a, const Vec& b) {
  Vec c(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      const double aik = a[static_cast<std::size_t>(i) * n + k];
      for (int j = 0; j < n; ++j)
        c[static_cast<std::size_t>(i) * n + j] += aik * b[static_cast<std::size_t>(k) * n + j];
    }
  return c;
}

double trace(int n, const Vec& a) {
  double t = 0.0;
  for (int i = 0; i < n; ++i) t += a[static_cast<std::size_t>(i) * n + i];
  return t;
}

Vec scaled(const Vec& a, double f) {
  Vec out(a);
  for (double& v : out) v *= f;
  return out;
}

}  // namespace

LmerWorkspace lmer_workspace(const double* design, int n_obs, int n_coef, const double* response,
                             const double* weights, const int* group, int n_groups) {
  LmerWorkspace ws;
  ws.n_obs = n_obs;
  ws.n_coef = n_coef;
  ws.n_groups = n_groups;
  const std::size_t p = static_cast<std::size_t>(n_coef);
  const std::size_t n = static_cast<std::size_t>(n_obs);
  const std::size_t n_g = static_cast<std::size_t>(n_groups);
  ws.group_w.assign(n_g, 0.0);
  ws.group_mean_x.assign(n_g * p, 0.0);
  ws.group_mean_y.assign(n_g, 0.0);
  ws.within_xx.assign(p * p, 0.0);
  ws.within_xy.assign(p, 0.0);
  ws.centre.assign(p, 0.0);
  ws.response_shift.assign(p, 0.0);
  // Refused before any sum: a bad code would index outside the group sums, a
  // negative weight gives its row a negative variance.
  for (std::size_t i = 0; i < n; ++i) {
    if (group[i] < 1 || group[i] > n_groups)
      throw std::invalid_argument("group has a code outside 1.." + std::to_string(n_groups) +
                                  " at position " + std::to_string(i + 1));
    if (weights[i] < 0.0)
      throw std::invalid_argument("weights has a negative value at position " +
                                  std::to_string(i + 1));
  }

  // Pass 1: weighted incremental updates of each group's means of x and y and
  // of the pooled within-group cross products (lower triangle). A row of zero
  // weight moves nothing, but a NaN or infinite value in it still spreads.
  Vec dev(p + 1);
  Vec within_xy_raw(p, 0.0);  // within cross products of x with y, for the pilot only
  std::vector<char> constant(p, n > 0 ? 1 : 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = static_cast<std::size_t>(group[i] - 1);
    const double w = weights[i];
    const double before = ws.group_w[g];
    const double total = before + w;
    const double f = total == 0.0 ? 0.0 : w / total;
    const double carry = before * f;  // w W / (W + w)
    ws.group_w[g] = total;
    double* mx = ws.group_mean_x.data() + g * p;
    for (std::size_t j = 0; j < p; ++j) {
      const double x = design[j * n + i];
      dev[j] = x - mx[j];
      mx[j] += f * dev[j];
      if (x != design[j * n]) constant[j] = 0;
    }
    dev[p] = response[i] - ws.group_mean_y[g];
    ws.group_mean_y[g] += f * dev[p];
    for (std::size_t j = 0; j < p; ++j) {
      const double cj = carry * dev[j];
      double* row = ws.within_xx.data() + j * p;
      for (std::size_t k = 0; k <= j; ++k) row[k] += cj * dev[k];
      within_xy_raw[j] += cj * dev[p];
    }
  }
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k < j; ++k) ws.within_xx[k * p + j] = ws.within_xx[j * p + k];

  // The first constant, finite, non-zero column is the intercept; the other
  // columns are centred on their overall weighted means.
  double total_w = 0.0;
  for (std::size_t g = 0; g < n_g; ++g) total_w += ws.group_w[g];
  for (std::size_t j = 0; j < p && total_w > 0.0 && std::isfinite(total_w); ++j) {
    const double v = design[j * n];
    if (!constant[j] || !std::isfinite(v) || v == 0.0) continue;
    ws.intercept = static_cast<int>(j);
    ws.intercept_value = v;
    for (std::size_t k = 0; k < p; ++k) {
      if (k == j) continue;
      double s = 0.0;
      for (std::size_t g = 0; g < n_g; ++g) s += ws.group_w[g] * ws.group_mean_x[g * p + k];
      ws.centre[k] = s / total_w;
    }
    break;
  }

  // Pilot t: weighted least squares of y on z ignoring the groups. Any t
  // keeps the problem exact; this one leaves a working response near the
  // scale of the residuals. Left at 0 when that fit fails.
  if (p > 0) {
    Vec a0(ws.within_xx), b0(within_xy_raw), zbar(p);
    for (std::size_t g = 0; g < n_g; ++g) {
      const double ng = ws.group_w[g];
      for (std::size_t j = 0; j < p; ++j) zbar[j] = ws.group_mean_x[g * p + j] - ws.centre[j];
      for (std::size_t j = 0; j < p; ++j) {
        const double hj = ng * zbar[j];
        b0[j] += hj * ws.group_mean_y[g];
        for (std::size_t k = 0; k <= j; ++k) a0[j * p + k] += hj * zbar[k];
      }
    }
    Vec inv;
    double log_det = 0.0;
    if (chol_inverse(a0, n_coef, inv, log_det)) {
      const Vec t = mat_vec(n_coef, inv, b0);
      if (std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); }))
        ws.response_shift = t;
    }
  }

  // Pass 2: the working response y - z't about its group means, formed from
  // the deviations of y and x from theirs so that no offset enters; the sum
  // of the deviations per group corrects the provisional means.
  const double* t = ws.response_shift.data();
  Vec resid_sum(n_g, 0.0);
  double within_yy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = static_cast<std::size_t>(group[i] - 1);
    const double w = weights[i];
    const double* mx = ws.group_mean_x.data() + g * p;
    double e = response[i] - ws.group_mean_y[g];
    for (std::size_t j = 0; j < p; ++j) {
      dev[j] = design[j * n + i] - mx[j];
      e -= dev[j] * t[j];
    }
    const double we = w * e;
    resid_sum[g] += we;
    within_yy += we * e;
    for (std::size_t j = 0; j < p; ++j) ws.within_xy[j] += we * dev[j];
  }
  for (std::size_t g = 0; g < n_g; ++g) {
    double* mx = ws.group_mean_x.data() + g * p;
    double my = ws.group_mean_y[g];
    for (std::size_t j = 0; j < p; ++j) {
      mx[j] -= ws.centre[j];
      my -= mx[j] * t[j];
    }
    const double ng = ws.group_w[g];
    if (ng != 0.0) {
      my += resid_sum[g] / ng;
      within_yy -= resid_sum[g] * resid_sum[g] / ng;
    }
    ws.group_mean_y[g] = my;
  }
  ws.within_yy = within_yy;
  return ws;
}

std::vector<double> design_coefficients(const LmerWorkspace& ws, const std::vector<double>& beta_z) {
  const int p = ws.n_coef;
  Vec beta(beta_z);
  for (int j = 0; j < p; ++j) beta[j] += ws.response_shift[j];
  if (ws.intercept >= 0) {
    double moved = 0.0;
    for (int j = 0; j < p; ++j) moved += ws.centre[j] / ws.intercept_value * beta[j];
    beta[ws.intercept] -= moved;
  }
  return beta;
}

std::vector<double> design_matrix(const LmerWorkspace& ws, const std::vector<double>& m_z) {
  const int p = ws.n_coef;
  const int c = ws.intercept;
  Vec m(m_z);
  if (c < 0) return m;
  const std::size_t sp = static_cast<std::size_t>(p);
  Vec s(sp);
  for (std::size_t j = 0; j < sp; ++j) s[j] = ws.centre[j] / ws.intercept_value;
  // T M: the intercept's row less s' M; then (T M) T': its column less (T M) s.
  for (std::size_t k = 0; k < sp; ++k) {
    double v = 0.0;
    for (std::size_t j = 0; j < sp; ++j) v += s[j] * m_z[j * sp + k];
    m[c * sp + k] -= v;
  }
  for (std::size_t i = 0; i < sp; ++i) {
    double v = 0.0;
    for (std::size_t k = 0; k < sp; ++k) v += m[i * sp + k] * s[k];
    m[i * sp + c] -= v;
  }
  return m;
}

std::vector<double> mat_vec(int n, const std::vector<double>& a, const std::vector<double>& x) {
  std::vector<double> y(n, 0.0);
  for (int i = 0; i < n; ++i) {
    const double* row = a.data() + static_cast<std::size_t>(i) * n;
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += row[j] * x[j];
    y[i] = s;
  }
  return y;
}

bool chol_inverse(const std::vector<double>& a, int n, std::vector<double>& inverse,
                  double& log_det) {
  log_det = 0.0;
  const std::size_t m = static_cast<std::size_t>(n);
  Vec l(m * m, 0.0);
  for (std::size_t j = 0; j < m; ++j) {
    double d = a[j * m + j];
    for (std::size_t k = 0; k < j; ++k) d -= l[j * m + k] * l[j * m + k];
    // Relative to the diagonal, so that rescaling a column cannot change the
    // verdict; the second test catches a non-positive diagonal.
    if (!(d > kPivotTolerance * a[j * m + j]) || !(d > 0.0)) return false;
    log_det += std::log(d);
    const double ljj = std::sqrt(d);
    l[j * m + j] = ljj;
    for (std::size_t i = j + 1; i < m; ++i) {
      double s = a[i * m + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * m + k] * l[j * m + k];
      l[i * m + j] = s / ljj;
    }
  }
  // L^-1 by forward substitution, lower triangular.
  Vec li(m * m, 0.0);
  for (std::size_t j = 0; j < m; ++j) {
    li[j * m + j] = 1.0 / l[j * m + j];
    for (std::size_t i = j + 1; i < m; ++i) {
      double s = 0.0;
      for (std::size_t k = j; k < i; ++k) s -= l[i * m + k] * li[k * m + j];
      li[i * m + j] = s / l[i * m + i];
    }
  }
  // A^-1 = L^-T L^-1: element (i, j) sums over k >= max(i, j).
  inverse.assign(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = i; k < m; ++k) s += li[k * m + i] * li[k * m + j];
      inverse[i * m + j] = s;
      inverse[j * m + i] = s;
    }
  return true;
}

double reml_criterion(const LmerWorkspace& ws, double theta) {
  const int p = ws.n_coef;
  const double lambda = theta * theta;
  const Quadratics q = marginal(ws, lambda, true);
  Vec ainv;
  double log_det = 0.0;
  if (!chol_inverse(q.a, p, ainv, log_det)) return kInf;
  const double rss = q.s - quad_form(p, q.b, ainv, q.b);
  if (!(rss > 0.0)) return kInf;
  double log_v = 0.0;
  for (int g = 0; g < ws.n_groups; ++g) log_v += std::log1p(lambda * ws.group_w[g]);
  return log_det + log_v + static_cast<double>(ws.n_obs - ws.n_coef) * std::log(rss);
}

std::vector<double> reml_theta_grid() {
  std::vector<double> grid;
  grid.reserve(162);
  grid.push_back(0.0);
  double e = -4.0;
  for (int k = 0; k < 161; ++k) {
    grid.push_back(std::pow(10.0, e));
    e += 0.05;
  }
  return grid;
}

std::size_t first_minimum(const std::vector<double>& values) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < values.size(); ++k)
    if (values[k] < values[best]) best = k;
  return best;
}

double brent_minimise(const LmerWorkspace& ws, double lower, double upper, double tol) {
  return brent_minimise([&ws](double theta) { return reml_criterion(ws, theta); }, lower, upper,
                        tol);
}

RemlTheta reml_theta(const LmerWorkspace& ws) {
  const std::vector<double> grid = reml_theta_grid();
  std::vector<double> values(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) values[k] = reml_criterion(ws, grid[k]);
  const std::size_t k = first_minimum(values);
  RemlTheta out;
  if (!std::isfinite(values[k])) return out;
  out.ok = true;
  double lower, upper;
  if (k >= 1) {
    lower = grid[k - 1];
    upper = grid[std::min(k + 1, grid.size() - 1)];
  } else {
    if (!(reml_criterion(ws, 0.001 * grid[1]) < values[0])) return out;
    lower = 0.0;
    upper = grid[1];
  }
  const double tol = std::max(1e-8, upper) * 1e-10;
  const double theta = brent_minimise(ws, lower, upper, tol);
  const double d_theta = reml_criterion(ws, theta);
  if (d_theta < reml_criterion(ws, 0.0))
    out.theta = theta;
  else if (std::isnan(d_theta))
    out.theta = grid[k];  // a NaN criterion is never an optimum
  return out;
}

LmerFit lmer_fit(const LmerWorkspace& ws) {
  LmerFit fit;
  const int p = ws.n_coef;
  if (ws.n_obs <= p) return fit;  // no residual degrees of freedom
  const RemlTheta chosen = reml_theta(ws);
  if (!chosen.ok) return fit;
  const double theta = chosen.theta;
  const double lambda = theta * theta;

  const Quadratics q = marginal(ws, lambda);
  // Derivatives in lambda of a group's weight n/(1 + lambda n):
  // -n^2/(1 + lambda n)^2 and 2 n^3/(1 + lambda n)^3; the within parts do not move.
  const Quadratics q1 = between_plus(
      ws,
      [lambda](double n) {
        const double r = n / (1.0 + lambda * n);
        return -r * r;
      },
      false);
  const Quadratics q2 = between_plus(
      ws,
      [lambda](double n) {
        const double r = n / (1.0 + lambda * n);
        return 2.0 * r * r * r;
      },
      false);

  Vec ainv;
  double log_det = 0.0;
  if (!chol_inverse(q.a, p, ainv, log_det)) return fit;
  const Vec beta = mat_vec(p, ainv, q.b);
  const double rss = q.s - dot(q.b, beta);
  if (!(rss > 0.0)) return fit;

  const Vec a1beta = mat_vec(p, q1.a, beta);
  Vec rhs(q1.b);
  for (int i = 0; i < p; ++i) rhs[i] -= a1beta[i];
  const Vec beta1 = mat_vec(p, ainv, rhs);
  const double rss1 = q1.s - 2.0 * dot(q1.b, beta) + dot(beta, a1beta);
  const double rss2 = q2.s - 2.0 * dot(q2.b, beta) - 2.0 * dot(q1.b, beta1) +
                      quad_form(p, beta, q2.a, beta) + 2.0 * dot(a1beta, beta1);

  double s1 = 0.0, s2 = 0.0;
  for (int g = 0; g < ws.n_groups; ++g) {
    const double n = ws.group_w[g];
    const double r = n / (1.0 + lambda * n);
    s1 += r;
    s2 += r * r;
  }
  const Vec m = mat_mul(p, ainv, q1.a);
  const double tr1 = trace(p, m);
  const double tr2 = trace(p, mat_mul(p, ainv, q2.a));
  const double tr3 = trace(p, mat_mul(p, m, m));

  const double df = static_cast<double>(ws.n_obs - p);
  const double sigma2 = rss / df;
  const double sigma = std::sqrt(sigma2);
  const double d1 = tr1 + s1 + rss1 / sigma2;
  const double d2 = tr2 - s2 - tr3 + rss2 / sigma2;

  fit.ok = true;
  fit.beta = design_coefficients(ws, beta);
  fit.theta = theta;
  fit.sigma = sigma;
  const double h_tt = 2.0 * d1 + 4.0 * lambda * d2;
  const double h_ts = -4.0 * theta * rss1 / (sigma * sigma2);
  const double h_ss = 6.0 * rss / (sigma2 * sigma2) - 2.0 * df / sigma2;
  fit.hessian[0] = h_tt;
  fit.hessian[1] = h_ts;
  fit.hessian[2] = h_ts;
  fit.hessian[3] = h_ss;
  fit.vcov = design_matrix(ws, scaled(ainv, sigma2));
  fit.dvcov_theta = design_matrix(ws, scaled(mat_mul(p, m, ainv), -2.0 * theta * sigma2));
  fit.dvcov_sigma = design_matrix(ws, scaled(ainv, 2.0 * sigma));
  return fit;
}

}  // namespace raravuzi
