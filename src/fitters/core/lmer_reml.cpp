// Profiled REML fit of the weighted random-intercept model. For group g the
// marginal covariance is sigma^2 (W_g^-1 + lambda 1 1'), whose inverse is
// W_g - c_g (W_g 1)(W_g 1)' with c_g = lambda / (1 + lambda n_g). Writing each
// row as its group's weighted mean plus a deviation, X'V^-1 X is the pooled
// within-group cross product plus sum_g n_g / (1 + lambda n_g) xbar_g xbar_g',
// a sum of positive parts; X'V^-1 y and y'V^-1 y likewise.
#include "fitters/core/lmer_reml.h"

#include <Eigen/Dense>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace raravuzi {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The residual sum of squares is y'V^-1 y less the part the design takes,
// so it carries rounding of order 1e-16 of y'V^-1 y; at or below this
// fraction of it, its logarithm is not resolved (a response the design and
// the groups fit exactly).
constexpr double kRssResolution = 1e-10;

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

// The power of two at or below |v| (1 for 0), to rescale without rounding.
double power_of_two(double v) { return v == 0.0 ? 1.0 : std::ldexp(1.0, std::ilogb(v)); }

bool all_finite(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Householder triangularisation in place of an m x c column-major matrix
// (m >= c): R on and above the diagonal, the reflectors discarded below it.
void triangularise(double* a, std::size_t m, std::size_t c) {
  for (std::size_t k = 0; k < c; ++k) {
    double* x = a + k * m;
    double norm2 = 0.0;
    for (std::size_t i = k; i < m; ++i) norm2 += x[i] * x[i];
    if (norm2 == 0.0) continue;
    const double alpha = x[k];
    const double beta = alpha > 0.0 ? -std::sqrt(norm2) : std::sqrt(norm2);
    const double tau = (beta - alpha) / beta;
    const double f = 1.0 / (alpha - beta);
    for (std::size_t i = k + 1; i < m; ++i) x[i] *= f;
    for (std::size_t j = k + 1; j < c; ++j) {
      double* y = a + j * m;
      double s = y[k];
      for (std::size_t i = k + 1; i < m; ++i) s += x[i] * y[i];
      s *= tau;
      y[k] -= s;
      for (std::size_t i = k + 1; i < m; ++i) y[i] -= s * x[i];
    }
    x[k] = beta;
  }
}

// Rows of the weighted, column-scaled design and response, as the passes
// over the data read them: root w_i x_ij / scale_j and root w_i y_i / scale_y,
// the scales powers of two so that their reciprocals are exact.
struct WeightedRows {
  const double* design;
  const double* response;
  const double* weights;
  std::size_t n, p;
  double inv_weight_mean, inv_y_scale;
  const double* inv_col_scale;
  double root_w(std::size_t i) const { return std::sqrt(weights[i] * inv_weight_mean); }
  void row(std::size_t i, double rw, double* x) const {
    for (std::size_t j = 0; j < p; ++j) x[j] = rw * design[j * n + i] * inv_col_scale[j];
  }
  double y(std::size_t i, double rw) const { return rw * response[i] * inv_y_scale; }
};

// Whether the design spans the weighted indicator of every group that has
// weight: possible only for at most p such groups. The indicators, set beside
// the design's columns in one triangularisation, must each lie within
// kRankTolerance of their length from the span of what precedes them.
bool spans_every_group(const LmerWorkspace& ws, const WeightedRows& rows, const int* group) {
  const std::size_t p = rows.p, n = rows.n;
  std::vector<std::size_t> column(ws.group_w.size(), 0);
  std::size_t k = 0;
  for (std::size_t g = 0; g < column.size(); ++g)
    if (ws.group_w[g] > 0.0) column[g] = p + k++;
  if (k > p) return false;
  const std::size_t c = p + k;
  const std::size_t block = 256;
  Vec r_top(c * c, 0.0), stack((c + block) * c), x(p);
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t b = std::min(block, n - start);
    const std::size_t m = c + b;
    std::fill(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(m * c), 0.0);
    for (std::size_t i = 0; i < c; ++i)
      for (std::size_t j = i; j < c; ++j) stack[j * m + i] = r_top[i * c + j];
    for (std::size_t t = 0; t < b; ++t) {
      const std::size_t i = start + t;
      const double rw = rows.root_w(i);
      rows.row(i, rw, x.data());
      for (std::size_t j = 0; j < p; ++j) stack[j * m + c + t] = x[j];
      const std::size_t g = static_cast<std::size_t>(group[i] - 1);
      if (ws.group_w[g] > 0.0) stack[column[g] * m + c + t] = rw;
    }
    triangularise(stack.data(), m, c);
    for (std::size_t i = 0; i < c; ++i)
      for (std::size_t j = i; j < c; ++j) r_top[i * c + j] = stack[j * m + i];
  }
  for (std::size_t g = 0; g < column.size(); ++g)
    if (ws.group_w[g] > 0.0 &&
        std::fabs(r_top[column[g] * c + column[g]]) > kRankTolerance * std::sqrt(ws.group_w[g]))
      return false;
  return true;
}

// Whether theta is identified (kFlatDispersion), from the group means of the
// orthonormal basis. With n_g the groups' weights and F the G x p matrix of
// rows n_g zbar_g, the nonzero eigenvalues of K'ZZ'K are those of
// C = diag(n) - F F', and the other N - p - rank(C) are 0.
bool theta_identified(const LmerWorkspace& ws, const WeightedRows& rows, const int* group) {
  const std::size_t p = rows.p;
  const double df = static_cast<double>(ws.n_obs) - static_cast<double>(ws.n_coef);
  if (!(df > 1.0)) return false;  // one contrast: its variance is all there is
  if (spans_every_group(ws, rows, group)) return false;
  // tr C and tr C^2, the latter as its diagonal plus the off-diagonal part
  // |F'F|^2 - sum_g |F_g|^4, so that no term of size n_g^2 cancels.
  double t1 = 0.0, t2 = 0.0, f4 = 0.0;
  Eigen::MatrixXd ftf = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  for (std::size_t g = 0; g < ws.group_w.size(); ++g) {
    const double ng = ws.group_w[g];
    if (!(ng > 0.0)) continue;
    const Eigen::Map<const Eigen::VectorXd> mx(ws.group_mean_x.data() + g * p,
                                               static_cast<Eigen::Index>(p));
    const double f2 = ng * ng * mx.squaredNorm();
    const double cgg = ng - f2;
    t1 += cgg;
    t2 += cgg * cgg;
    f4 += f2 * f2;
    ftf.selfadjointView<Eigen::Lower>().rankUpdate(mx, ng * ng);
  }
  const Eigen::MatrixXd full = ftf.selfadjointView<Eigen::Lower>();
  t2 += std::max(0.0, full.squaredNorm() - f4);
  // The squared coefficient of variation of the df eigenvalues.
  const double dispersion = df * t2 / (t1 * t1) - 1.0;
  return t1 > 0.0 && dispersion > kFlatDispersion;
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
  ws.to_design.assign(p * p, 0.0);
  ws.pilot.assign(p, 0.0);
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
  if (!all_finite(weights, n) || !all_finite(response, n) || !all_finite(design, n * p) ||
      n < p) {
    ws.usable = false;
    return ws;
  }

  double total_w = 0.0;
  for (std::size_t i = 0; i < n; ++i) total_w += weights[i];
  const double mean_w = n > 0 ? total_w / static_cast<double>(n) : 0.0;
  if (mean_w > 0.0 && std::isfinite(mean_w)) ws.weight_mean = mean_w;
  const double inv_m = 1.0 / ws.weight_mean;

  // Pass 1: the size of each weighted column and of the weighted response,
  // and the group sums of the working weights.
  Vec col_big(p, 0.0);
  double y_big = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights[i] * inv_m;
    ws.group_w[static_cast<std::size_t>(group[i] - 1)] += w;
    const double rw = std::sqrt(w);
    for (std::size_t j = 0; j < p; ++j)
      col_big[j] = std::max(col_big[j], std::fabs(rw * design[j * n + i]));
    y_big = std::max(y_big, std::fabs(rw * response[i]));
  }
  Vec col_scale(p), inv_col_scale(p);
  for (std::size_t j = 0; j < p; ++j) {
    if (!(col_big[j] > 0.0) || !std::isfinite(col_big[j])) {
      ws.usable = false;  // a column of zeros, or one beyond the range of double
      return ws;
    }
    col_scale[j] = 2.0 * power_of_two(col_big[j]);
    inv_col_scale[j] = 1.0 / col_scale[j];
  }
  const double y_scale = 2.0 * power_of_two(y_big);
  const WeightedRows rows{design, response, weights, n, p, inv_m, 1.0 / y_scale,
                          inv_col_scale.data()};

  // Pass 2: R of the weighted design with the response beside it, by
  // Householder triangularisation of blocks of rows stacked under the R so
  // far; column p of it holds the least-squares fit of the response. Beside
  // it, each group's sums of root w times the scaled rows and response.
  const std::size_t c = p + 1;
  Vec group_x(n_g * c, 0.0);
  const std::size_t block = 256;
  Vec r_aug(c * c, 0.0);  // row-major, upper triangular
  {
    Vec stack((c + block) * c);
    Vec x(p);
    for (std::size_t start = 0; start < n; start += block) {
      const std::size_t b = std::min(block, n - start);
      const std::size_t m = c + b;
      std::fill(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(m * c), 0.0);
      for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = i; j < c; ++j) stack[j * m + i] = r_aug[i * c + j];
      for (std::size_t t = 0; t < b; ++t) {
        const std::size_t i = start + t;
        const double rw = rows.root_w(i);
        rows.row(i, rw, x.data());
        double* sx = group_x.data() + static_cast<std::size_t>(group[i] - 1) * c;
        for (std::size_t j = 0; j < p; ++j) {
          stack[j * m + c + t] = x[j];
          sx[j] += rw * x[j];
        }
        const double y = rows.y(i, rw);
        stack[p * m + c + t] = y;
        sx[p] += rw * y;
      }
      triangularise(stack.data(), m, c);
      for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = i; j < c; ++j) r_aug[i * c + j] = stack[j * m + i];
    }
  }
  // R of the design alone: the leading p x p block.
  const auto r = [&r_aug, c](std::size_t i, std::size_t j) { return r_aug[i * c + j]; };
  Vec col_norm(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i <= j; ++i) s += r(i, j) * r(i, j);
    col_norm[j] = std::sqrt(s);
  }

  // Rank, decided once: column k lies |R_kk| from the span of the columns
  // before it, and 1 / |row k of R^-1| from the span of all the others.
  for (std::size_t k = 0; k < p; ++k)
    if (!(std::fabs(r(k, k)) > kRankTolerance * col_norm[k])) {
      ws.usable = false;
      return ws;
    }
  Vec r_inv(p * p, 0.0);  // row-major, upper triangular
  for (std::size_t j = p; j-- > 0;) {
    r_inv[j * p + j] = 1.0 / r(j, j);
    for (std::size_t i = j; i-- > 0;) {
      double s = 0.0;
      for (std::size_t k = i + 1; k <= j; ++k) s += r(i, k) * r_inv[k * p + j];
      r_inv[i * p + j] = -s / r(i, i);
    }
  }
  for (std::size_t k = 0; k < p; ++k) {
    double s = 0.0;
    for (std::size_t j = k; j < p; ++j) s += r_inv[k * p + j] * r_inv[k * p + j];
    if (!(1.0 / std::sqrt(s) > kRankTolerance * col_norm[k])) {
      ws.usable = false;
      return ws;
    }
  }

  // The pilot fit t = R^-1 (column p of R) and the size of its residual,
  // which brings the working response near unit scale.
  Vec t(p);
  for (std::size_t i = 0; i < p; ++i) {
    double s = 0.0;
    for (std::size_t j = i; j < p; ++j) s += r_inv[i * p + j] * r_aug[j * c + p];
    t[i] = s;
  }
  const double resid_scale =
      n > 0 ? power_of_two(std::fabs(r_aug[p * c + p]) / std::sqrt(static_cast<double>(n))) : 1.0;
  ws.response_scale = y_scale * resid_scale;

  // The working residual e_i = (y_i - x_i t) / resid_scale.
  Vec x(p);
  const double inv_resid_scale = 1.0 / resid_scale;
  const auto residual = [&](std::size_t i, double rw) {
    double e = rows.y(i, rw);
    for (std::size_t j = 0; j < p; ++j) e -= x[j] * t[j];
    return e * inv_resid_scale;
  };
  // The group means on the basis Z = X D^-1 R^-1 (Z'WZ = I up to rounding),
  // and of the working residual.
  for (std::size_t g = 0; g < n_g; ++g) {
    const double ng = ws.group_w[g];
    if (!(ng > 0.0)) continue;
    const double* sx = group_x.data() + g * c;
    double* mx = ws.group_mean_x.data() + g * p;
    double ey = sx[p];
    for (std::size_t j = 0; j < p; ++j) {
      double v = sx[j];
      for (std::size_t k = 0; k < j; ++k) v -= mx[k] * r(k, j);
      mx[j] = v / r(j, j);
      ey -= sx[j] * t[j];
    }
    for (std::size_t j = 0; j < p; ++j) mx[j] /= ng;
    ws.group_mean_y[g] = ey * inv_resid_scale / ng;
  }

  // Rotation U making the between-group cross products diagonal, so that a
  // direction constant within groups (an intercept, a group-level covariate)
  // is one coordinate: its pivot, small at large theta, keeps its digits.
  Vec u(p * p, 0.0);  // row-major, the eigenvectors in its columns
  for (std::size_t j = 0; j < p; ++j) u[j * p + j] = 1.0;
  if (p > 0) {
    Eigen::MatrixXd between = Eigen::MatrixXd::Zero(p, p);
    for (std::size_t g = 0; g < n_g; ++g) {
      const Eigen::Map<const Eigen::VectorXd> mx(ws.group_mean_x.data() + g * p, p);
      between.selfadjointView<Eigen::Lower>().rankUpdate(mx, ws.group_w[g]);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(between);
    if (eig.info() == Eigen::Success)
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t l = 0; l < p; ++l)
          u[j * p + l] =
              eig.eigenvectors()(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(l));
  }
  // The basis from here on is Z U: its means, and B = R^-1 U taking a scaled
  // row to it.
  Vec rot(p);
  for (std::size_t g = 0; g < n_g; ++g) {
    double* mx = ws.group_mean_x.data() + g * p;
    for (std::size_t l = 0; l < p; ++l) {
      double v = 0.0;
      for (std::size_t j = 0; j < p; ++j) v += mx[j] * u[j * p + l];
      rot[l] = v;
    }
    std::copy(rot.begin(), rot.end(), mx);
  }
  Vec basis(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t l = 0; l < p; ++l) {
      double v = 0.0;
      for (std::size_t k = j; k < p; ++k) v += r_inv[j * p + k] * u[k * p + l];
      basis[j * p + l] = v;
    }

  ws.identified = theta_identified(ws, rows, group);

  // Pass 4: within-group cross products on the basis, from each row's own
  // deviations from its group means: a direction constant within groups gets
  // deviations of the size of rounding, and products of their square.
  Vec dev(p);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = static_cast<std::size_t>(group[i] - 1);
    const double rw = rows.root_w(i);
    rows.row(i, rw, x.data());
    const double* mx = ws.group_mean_x.data() + g * p;
    for (std::size_t l = 0; l < p; ++l) dev[l] = -rw * mx[l];
    for (std::size_t j = 0; j < p; ++j) {
      const double xj = x[j];
      const double* bj = basis.data() + j * p;
      for (std::size_t l = 0; l < p; ++l) dev[l] += xj * bj[l];
    }
    const double e = residual(i, rw) - rw * ws.group_mean_y[g];
    for (std::size_t j = 0; j < p; ++j) {
      double* row = ws.within_xx.data() + j * p;
      for (std::size_t k = 0; k <= j; ++k) row[k] += dev[j] * dev[k];
      ws.within_xy[j] += dev[j] * e;
    }
    ws.within_yy += e * e;
  }
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k < j; ++k) ws.within_xx[k * p + j] = ws.within_xx[j * p + k];

  // T = s D^-1 R^-1 U and the pilot coefficients y_scale D^-1 t.
  double log_det_r = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t l = 0; l < p; ++l)
      ws.to_design[j * p + l] = basis[j * p + l] / col_scale[j] * ws.response_scale;
    ws.pilot[j] = t[j] / col_scale[j] * y_scale;
    log_det_r += std::log(std::fabs(r(j, j))) + std::log(col_scale[j]);
  }
  // log det X'V^-1 X gains p log m + 2 log|det D R|, the residual sum of
  // squares the factor m s^2.
  const double log_m = std::log(ws.weight_mean);
  ws.log_det_offset = static_cast<double>(p) * log_m + 2.0 * log_det_r +
                      static_cast<double>(n_obs - n_coef) *
                          (log_m + 2.0 * std::log(ws.response_scale));
  return ws;
}

std::vector<double> design_coefficients(const LmerWorkspace& ws, const std::vector<double>& u) {
  Vec beta = mat_vec(ws.n_coef, ws.to_design, u);
  for (int j = 0; j < ws.n_coef; ++j) beta[j] += ws.pilot[j];
  return beta;
}

std::vector<double> design_matrix(const LmerWorkspace& ws, const std::vector<double>& m) {
  const int p = ws.n_coef;
  // (T M) T': element (i, j) is row i of T M against row j of T.
  const Vec tm = mat_mul(p, ws.to_design, m);
  Vec out(static_cast<std::size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double v = 0.0;
      for (int k = 0; k < p; ++k)
        v += tm[static_cast<std::size_t>(i) * p + k] * ws.to_design[static_cast<std::size_t>(j) * p + k];
      out[static_cast<std::size_t>(i) * p + j] = v;
    }
  return out;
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
    if (!(d > 0.0)) return false;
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

double working_criterion(const LmerWorkspace& ws, double theta_w) {
  if (!ws.usable) return kInf;
  const int p = ws.n_coef;
  const double lambda = theta_w * theta_w;
  const Quadratics q = marginal(ws, lambda, true);
  Vec ainv;
  double log_det = 0.0;
  if (!chol_inverse(q.a, p, ainv, log_det)) return kInf;
  const double rss = q.s - quad_form(p, q.b, ainv, q.b);
  if (!(rss > kRssResolution * q.s)) return kInf;
  double log_v = 0.0;
  for (int g = 0; g < ws.n_groups; ++g) log_v += std::log1p(lambda * ws.group_w[g]);
  return log_det + log_v + static_cast<double>(ws.n_obs - ws.n_coef) * std::log(rss);
}

double reml_criterion(const LmerWorkspace& ws, double theta) {
  return working_criterion(ws, theta * std::sqrt(ws.weight_mean)) + ws.log_det_offset;
}

namespace {

// The grid's powers of ten, 10^e for e = -4, -3.95, ... by repeated addition;
// the scan past the grid's end goes on with the same steps.
struct GridSteps {
  double e = -4.0;
  double next() {
    const double theta = std::pow(10.0, e);
    e += 0.05;
    return theta;
  }
};

std::vector<double> theta_grid(GridSteps& steps) {
  std::vector<double> grid;
  grid.reserve(162);
  grid.push_back(0.0);
  for (int k = 0; k < 161; ++k) grid.push_back(steps.next());
  return grid;
}

}  // namespace

std::vector<double> reml_theta_grid() {
  GridSteps steps;
  return theta_grid(steps);
}

std::size_t first_minimum(const std::vector<double>& values) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < values.size(); ++k)
    if (values[k] < values[best]) best = k;
  return best;
}

RemlTheta reml_theta(const LmerWorkspace& ws) {
  const auto d = [&ws](double theta) { return working_criterion(ws, theta); };
  GridSteps steps;
  std::vector<double> grid = theta_grid(steps);
  std::vector<double> values(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) values[k] = d(grid[k]);
  std::size_t k = first_minimum(values);
  RemlTheta out;
  if (!std::isfinite(values[k])) return out;
  // A best value at the grid's end is no optimum: go on in the same steps
  // while the criterion falls, so that the bracket holds the optimum.
  if (k + 1 == grid.size()) {
    for (;;) {
      const double theta = steps.next();
      grid.push_back(theta);
      values.push_back(d(theta));
      if (!(values.back() < values[k])) break;
      k = grid.size() - 1;
      if (theta > kThetaCeiling) return out;
    }
  }
  // Next to a criterion the arithmetic cannot resolve, the optimum may lie
  // beyond it.
  if (k >= 1 && !(std::isfinite(values[k - 1]) && std::isfinite(values[k + 1]))) return out;
  out.ok = true;
  double lower, upper;
  if (k >= 1) {
    lower = grid[k - 1];
    upper = grid[k + 1];
  } else {
    if (!(d(0.001 * grid[1]) < values[0])) return out;
    lower = 0.0;
    upper = grid[1];
  }
  const double tol = std::max(1e-8, upper) * 1e-10;
  const double theta = brent_minimise(d, lower, upper, tol);
  const double d_theta = d(theta);
  if (d_theta < d(0.0))
    out.theta = theta;
  else if (std::isnan(d_theta))
    out.theta = grid[k];  // a NaN criterion is never an optimum
  return out;
}

LmerFit lmer_fit(const LmerWorkspace& ws) {
  LmerFit fit;
  const int p = ws.n_coef;
  if (ws.n_obs <= p) return fit;  // no residual degrees of freedom
  if (!ws.identified) return fit;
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
  // Working units: sigma near 1 by the response's scaling, and each sigma
  // term formed from rss / sigma^2 (= df) so that none overflows.
  const double h_tt = 2.0 * d1 + 4.0 * lambda * d2;
  const double h_ts = -4.0 * theta * (rss1 / sigma2) / sigma;
  const double h_ss = (6.0 * (rss / sigma2) - 2.0 * df) / sigma2;

  // Back to the given units: theta = theta_w / sqrt(m), sigma = sigma_w s sqrt(m),
  // so d/dtheta = sqrt(m) d/dtheta_w and d/dsigma = d/dsigma_w / (s sqrt(m)).
  const double root_m = std::sqrt(ws.weight_mean);
  const double s = ws.response_scale;
  fit.ok = true;
  fit.beta = design_coefficients(ws, beta);
  fit.theta = theta / root_m;
  fit.sigma = sigma * s * root_m;
  fit.hessian[0] = h_tt * ws.weight_mean;
  fit.hessian[1] = h_ts / s;
  fit.hessian[2] = fit.hessian[1];
  fit.hessian[3] = h_ss / s / s / ws.weight_mean;
  fit.vcov = design_matrix(ws, scaled(ainv, sigma2));
  fit.dvcov_theta =
      design_matrix(ws, scaled(mat_mul(p, m, ainv), -2.0 * theta * sigma2 * root_m));
  fit.dvcov_sigma = design_matrix(ws, scaled(ainv, 2.0 * sigma / (s * root_m)));
  return fit;
}

}  // namespace raravuzi
