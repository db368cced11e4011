// Profiled REML fit of the weighted random-intercept model. For group g the
// marginal covariance is sigma^2 (W_g^-1 + lambda 1 1'), whose inverse is
// W_g - c_g (W_g 1)(W_g 1)' with c_g = lambda / (1 + lambda n_g). Writing each
// row as its group's weighted mean plus a deviation, X'V^-1 X is the pooled
// within-group cross product plus sum_g n_g / (1 + lambda n_g) xbar_g xbar_g',
// a sum of positive parts; X'V^-1 y and y'V^-1 y likewise.
#include "fitters/core/lmer_reml.h"

#include "shared/eigen.h"
#include "shared/one_d_search.h"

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

// The largest Newton step in lambda, relative to lambda, taken to polish the
// search's optimum: the search leaves theta within about 1e-8 of it, so a
// larger step means the quadratic model is not to be trusted there.
constexpr double kPolishStep = 1e-6;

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
double quad_form(int n, const Vec& x, const Vec& a, const Vec& y) {
  return dot(x, mat_vec(n, a, y));
}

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
};

// R of a tall matrix given row by row: Householder triangularisation of
// blocks of rows stacked under the R so far, in one buffer for the pass.
struct BlockQr {
  Eigen::Index cols = 0;
  Eigen::Index block = 0;   // rows per block
  Eigen::Index filled = 0;  // rows below the R in the buffer
  Eigen::MatrixXd stack;    // (cols + block) x cols, the R on top
};

// Weighted values up to this size (and down to its inverse) are
// triangularised as they come, before the columns' scales are known: sums of
// their squares over 1e12 rows stay far inside the range of double. Beyond
// it the rows are triangularised again on the scaled values.
constexpr double kUnscaledRange = 1e100;

// Rows per block: enough that refolding the R above them costs little.
constexpr Eigen::Index kBlockRows = 512;

// For at most `rows` rows, so that a small fit sizes a small buffer.
BlockQr block_qr(std::size_t cols, std::size_t rows) {
  BlockQr q;
  q.cols = static_cast<Eigen::Index>(cols);
  q.block = static_cast<Eigen::Index>(std::max<std::size_t>(
      1, std::min(rows, static_cast<std::size_t>(kBlockRows))));
  q.stack = Eigen::MatrixXd::Zero(q.cols + q.block, q.cols);
  return q;
}

// x'y over n values, in four running sums so that the additions overlap.
double dot4(const double* x, const double* y, Eigen::Index n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  Eigen::Index i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

// Householder triangularisation of the R over the rows below it. Below the
// diagonal the R is 0 and each reflection keeps it so, so reflection k acts
// on row k and the new rows only.
void fold(BlockQr& q) {
  if (q.filled == 0) return;
  const Eigen::Index c = q.cols, ld = q.stack.rows(), m = q.filled;
  double* a = q.stack.data();
  for (Eigen::Index k = 0; k < c; ++k) {
    double* col_k = a + k * ld;
    double* v = col_k + c;
    const double tail = dot4(v, v, m);
    if (tail <= std::numeric_limits<double>::min()) continue;  // nothing to reflect
    const double c0 = col_k[k];
    double beta = std::sqrt(c0 * c0 + tail);
    if (c0 >= 0.0) beta = -beta;
    const double inv = 1.0 / (c0 - beta);
    for (Eigen::Index i = 0; i < m; ++i) v[i] *= inv;
    const double tau = (beta - c0) / beta;
    col_k[k] = beta;
    for (Eigen::Index j = k + 1; j < c; ++j) {
      double* col_j = a + j * ld;
      double* u = col_j + c;
      const double w = tau * (col_j[k] + dot4(v, u, m));
      col_j[k] -= w;
      for (Eigen::Index i = 0; i < m; ++i) u[i] -= w * v[i];
    }
  }
  q.filled = 0;
}

// The next row to fill, as its position in the buffer (column-major).
double* next_row(BlockQr& q) {
  if (q.filled == q.block) fold(q);
  return q.stack.data() + q.cols + q.filled++;
}

double& row_at(BlockQr& q, double* row, std::size_t j) {
  return row[static_cast<Eigen::Index>(j) * q.stack.rows()];
}

// The upper triangular R (cols x cols).
Eigen::MatrixXd finish(BlockQr& q) {
  fold(q);
  return q.stack.topRows(q.cols).triangularView<Eigen::Upper>();
}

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
  BlockQr qr = block_qr(p + k, n);
  Vec x(p);
  for (std::size_t i = 0; i < n; ++i) {
    const double rw = rows.root_w(i);
    rows.row(i, rw, x.data());
    double* row = next_row(qr);
    for (std::size_t j = 0; j < p + k; ++j) row_at(qr, row, j) = 0.0;
    for (std::size_t j = 0; j < p; ++j) row_at(qr, row, j) = x[j];
    const std::size_t g = static_cast<std::size_t>(group[i] - 1);
    if (ws.group_w[g] > 0.0) row_at(qr, row, column[g]) = rw;
  }
  const Eigen::MatrixXd r = finish(qr);
  for (std::size_t g = 0; g < column.size(); ++g) {
    const Eigen::Index j = static_cast<Eigen::Index>(column[g]);
    if (ws.group_w[g] > 0.0 && std::fabs(r(j, j)) > kRankTolerance * std::sqrt(ws.group_w[g]))
      return false;
  }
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
  Eigen::MatrixXd ftf =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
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

// A basis direction whose within-group share of its variation (its diagonal
// element of the pooled within cross products, the basis being orthonormal)
// is at or below this counts as constant within groups for the pilot fit.
// Any pilot gives the same criterion up to rounding; this only keeps the
// within fit from being asked for a direction it cannot determine, such as
// an intercept given up to an ulp per row (a share near 1e-32).
constexpr double kWithinNull = 1e-10;

// The pilot on the rotated basis: the least-squares coordinates u_ls on the
// directions without within-group variation, and on the others the
// within-group fit given those, from the within factor W on the basis and
// the response's part q of it. The least-squares coordinates throughout
// where that fit cannot be formed.
Eigen::VectorXd within_pilot(const Eigen::MatrixXd& w_basis, const Eigen::VectorXd& q,
                             const Eigen::VectorXd& u_ls) {
  using Eigen::Index;
  const Index p = u_ls.size();
  std::vector<Index> varying, flat;
  for (Index l = 0; l < p; ++l)
    (w_basis.col(l).squaredNorm() > kWithinNull ? varying : flat).push_back(l);
  if (varying.empty()) return u_ls;
  Eigen::MatrixXd a(p, static_cast<Index>(varying.size()));
  Eigen::VectorXd rhs = q;
  for (std::size_t k = 0; k < varying.size(); ++k)
    a.col(static_cast<Index>(k)) = w_basis.col(varying[k]);
  for (Index l : flat) rhs -= w_basis.col(l) * u_ls(l);
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
  if (qr.rank() < a.cols()) return u_ls;
  const Eigen::VectorXd sol = qr.solve(rhs);
  if (!sol.allFinite()) return u_ls;
  Eigen::VectorXd out = u_ls;
  for (std::size_t k = 0; k < varying.size(); ++k) out(varying[k]) = sol(static_cast<Index>(k));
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
  ws.to_design.assign(p * p, 0.0);
  ws.pilot.assign(p, 0.0);
  // Refused before any sum: a bad code would index outside the group sums, a
  // negative weight gives its row a negative variance. The same loop sums the
  // weights and checks them and the response for values that are not finite;
  // the design's values are checked in the pass over the rows below.
  double total_w = 0.0;
  bool finite_wy = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (group[i] < 1 || group[i] > n_groups)
      throw std::invalid_argument("group has a code outside 1.." + std::to_string(n_groups) +
                                  " at position " + std::to_string(i + 1));
    if (weights[i] < 0.0)
      throw std::invalid_argument("weights has a negative value at position " +
                                  std::to_string(i + 1));
    total_w += weights[i];
    finite_wy = finite_wy && std::isfinite(weights[i]) && std::isfinite(response[i]);
  }
  if (!finite_wy || n < p) {
    ws.usable = false;
    return ws;
  }

  const double mean_w = n > 0 ? total_w / static_cast<double>(n) : 0.0;
  if (mean_w > 0.0 && std::isfinite(mean_w)) ws.weight_mean = mean_w;
  const double inv_m = 1.0 / ws.weight_mean;

  // One pass over the rows of positive weight: the size of each column and
  // of the response; per group, its first such row as a reference, the sum of
  // the working weights and the running weighted mean of each row's
  // difference from the reference; and R of the rows' deviations from their
  // group means, each row entering as root(w W / (W + w)) times its
  // difference from the running mean of the rows before it (W their weight),
  // whose squares add up to the within-group sums of squares. The differences
  // keep within-group variation that is small beside the values (a random
  // intercept far above the residual one): they are exact for values within
  // a factor 2 of each other, and 0 for a column constant in the group. The
  // reference rows are copied side by side (G x p, and G), so that the pass
  // reads them from one small block rather than across the design.
  const std::size_t c = p + 1;
  std::vector<char> has_ref(n_g, 0);
  Vec ref_x(n_g * p, 0.0), ref_y(n_g, 0.0);
  Vec col_big(p, 0.0), diff_x(n_g * p, 0.0), diff_y(n_g, 0.0);
  double y_big = 0.0, w_big = 0.0;
  bool finite = true;
  Eigen::MatrixXd r_within;
  {
    BlockQr qr = block_qr(c, n);
    Vec d(c);
    for (std::size_t i = 0; i < n; ++i) {
      const double w = weights[i] * inv_m;
      if (!(w > 0.0)) {  // a row of weight 0 is in no sum, but is checked
        for (std::size_t j = 0; j < p; ++j) finite = finite && std::isfinite(design[j * n + i]);
        continue;
      }
      const std::size_t g = static_cast<std::size_t>(group[i] - 1);
      double* rx = ref_x.data() + g * p;
      if (!has_ref[g]) {
        has_ref[g] = 1;
        for (std::size_t j = 0; j < p; ++j) rx[j] = design[j * n + i];
        ref_y[g] = response[i];
      }
      w_big = std::max(w_big, w);
      for (std::size_t j = 0; j < p; ++j) {
        const double v = design[j * n + i];
        finite = finite && std::isfinite(v);
        col_big[j] = std::max(col_big[j], std::fabs(v));
        d[j] = v - rx[j];
      }
      y_big = std::max(y_big, std::fabs(response[i]));
      d[p] = response[i] - ref_y[g];
      const double before = ws.group_w[g];
      const double after = before + w;
      ws.group_w[g] = after;
      double* mx = diff_x.data() + g * p;
      const double share = w / after;
      if (before > 0.0) {
        const double f = std::sqrt(w * (before / after));
        double* row = next_row(qr);
        for (std::size_t j = 0; j < p; ++j) row_at(qr, row, j) = f * (d[j] - mx[j]);
        row_at(qr, row, p) = f * (d[p] - diff_y[g]);
      }
      for (std::size_t j = 0; j < p; ++j) mx[j] += share * (d[j] - mx[j]);
      diff_y[g] += share * (d[p] - diff_y[g]);
    }
    r_within = finish(qr);
  }
  if (!finite) {
    ws.usable = false;
    return ws;
  }
  // Bounds on the weighted values, |v| root(w) at most the largest |v| times
  // the largest root w: only their powers of two are used, to scale.
  const double root_w_big = std::sqrt(w_big);
  for (double& b : col_big) b *= root_w_big;
  y_big *= root_w_big;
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
  const double inv_y_scale = 1.0 / y_scale;
  const WeightedRows rows{design, response, weights, n, p, inv_m, inv_y_scale,
                          inv_col_scale.data()};
  // The mean differences from the reference rows, in the scaled units.
  for (std::size_t g = 0; g < n_g; ++g) {
    for (std::size_t j = 0; j < p; ++j) diff_x[g * p + j] *= inv_col_scale[j];
    diff_y[g] *= inv_y_scale;
  }
  bool in_range = r_within.allFinite() && y_big <= kUnscaledRange && y_big >= 1.0 / kUnscaledRange;
  for (std::size_t j = 0; j < p; ++j)
    in_range = in_range && col_big[j] <= kUnscaledRange && col_big[j] >= 1.0 / kUnscaledRange;
  if (in_range) {
    // Powers of two: the scaled R is exactly R of the scaled rows.
    for (std::size_t j = 0; j < c; ++j)
      r_within.col(static_cast<Eigen::Index>(j)) *= j < p ? inv_col_scale[j] : inv_y_scale;
  } else {
    // Values whose squares leave the range of double: triangularise again,
    // on the scaled rows' deviations from their group means.
    BlockQr qr = block_qr(c, n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = static_cast<std::size_t>(group[i] - 1);
      const double rw = rows.root_w(i);
      const double* dx = diff_x.data() + g * p;
      const double* rx = ref_x.data() + g * p;
      double* row = next_row(qr);
      for (std::size_t j = 0; j < p; ++j)
        row_at(qr, row, j) = rw * ((design[j * n + i] - rx[j]) * inv_col_scale[j] - dx[j]);
      row_at(qr, row, p) = rw * ((response[i] - ref_y[g]) * inv_y_scale - diff_y[g]);
    }
    r_within = finish(qr);
  }
  // The scaled group means, from the reference rows plus the mean differences.
  Vec xbar(n_g * p, 0.0), xbar_ref(n_g * p, 0.0), ybar_ref(n_g, 0.0);
  Eigen::MatrixXd r_full;
  {
    std::size_t used = 0;  // groups with weight: an empty group changes nothing
    for (std::size_t g = 0; g < n_g; ++g) used += ws.group_w[g] > 0.0;
    BlockQr qr = block_qr(c, c + used);
    for (std::size_t i = 0; i < c; ++i) {
      double* row = next_row(qr);
      for (std::size_t j = 0; j < c; ++j) row_at(qr, row, j) = j >= i ? r_within(i, j) : 0.0;
    }
    for (std::size_t g = 0; g < n_g; ++g) {
      const double ng = ws.group_w[g];
      if (!(ng > 0.0)) continue;
      const double rn = std::sqrt(ng);
      double* row = next_row(qr);
      for (std::size_t j = 0; j < p; ++j) {
        xbar_ref[g * p + j] = ref_x[g * p + j] * inv_col_scale[j];
        xbar[g * p + j] = xbar_ref[g * p + j] + diff_x[g * p + j];
        row_at(qr, row, j) = rn * xbar[g * p + j];
      }
      ybar_ref[g] = ref_y[g] * inv_y_scale;
      row_at(qr, row, p) = rn * (ybar_ref[g] + diff_y[g]);
    }
    r_full = finish(qr);
  }
  const auto r = [&r_full](std::size_t i, std::size_t j) {
    return r_full(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  };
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
  const Eigen::Index pe = static_cast<Eigen::Index>(p);
  const Eigen::MatrixXd r_inv = r_full.topLeftCorner(pe, pe)
                                    .triangularView<Eigen::Upper>()
                                    .solve(Eigen::MatrixXd::Identity(pe, pe));
  for (std::size_t k = 0; k < p; ++k) {
    const double row_norm = r_inv.row(static_cast<Eigen::Index>(k)).norm();
    if (!(1.0 / row_norm > kRankTolerance * col_norm[k])) {
      ws.usable = false;
      return ws;
    }
  }
  // The size of the least-squares residual brings the working response near
  // unit scale.
  const double resid_scale =
      n > 0 ? power_of_two(std::fabs(r(p, p)) / std::sqrt(static_cast<double>(n))) : 1.0;
  ws.response_scale = y_scale * resid_scale;
  const double inv_resid_scale = 1.0 / resid_scale;

  // The group means on the basis Z = X D^-1 R^-1 (Z'WZ = I up to rounding).
  for (std::size_t g = 0; g < n_g; ++g) {
    if (!(ws.group_w[g] > 0.0)) continue;
    double* mx = ws.group_mean_x.data() + g * p;
    for (std::size_t j = 0; j < p; ++j) {
      double v = xbar[g * p + j];
      for (std::size_t k = 0; k < j; ++k) v -= mx[k] * r(k, j);
      mx[j] = v / r(j, j);
    }
  }

  // Rotation U making the between-group cross products diagonal, so that a
  // direction constant within groups (an intercept, a group-level covariate)
  // is one coordinate: its pivot, small at large theta, keeps its digits.
  Eigen::MatrixXd rotation = Eigen::MatrixXd::Identity(pe, pe);
  if (p > 0) {
    Eigen::MatrixXd between = Eigen::MatrixXd::Zero(pe, pe);
    for (std::size_t g = 0; g < n_g; ++g) {
      const Eigen::Map<const Eigen::VectorXd> mx(ws.group_mean_x.data() + g * p, pe);
      between.selfadjointView<Eigen::Lower>().rankUpdate(mx, ws.group_w[g]);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(between);
    if (eig.info() == Eigen::Success) rotation = eig.eigenvectors();
  }
  // The basis from here on is Z U: its means, and B = R^-1 U taking a scaled
  // row to it.
  {
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> means(
        ws.group_mean_x.data(), static_cast<Eigen::Index>(n_g), pe);
    means = means * rotation;
  }
  // Eigen's triangular products read their operands' first coefficient,
  // which a design without columns does not have: those stay empty.
  Eigen::MatrixXd basis(pe, pe);
  if (pe > 0) basis.noalias() = r_inv.triangularView<Eigen::Upper>() * rotation;

  ws.identified = theta_identified(ws, rows, group);

  // The within-group factor on the basis, W = R_w B, and the response's part
  // q of it; the within-group residual of the response is rho = R_w(p, p).
  Eigen::MatrixXd w_basis(pe, pe);
  if (pe > 0)
    w_basis.noalias() = r_within.topLeftCorner(pe, pe).triangularView<Eigen::Upper>() * basis;
  const Eigen::VectorXd q_within = r_within.topRightCorner(pe, 1);
  const double rho = r_within(pe, pe);

  // The pilot fit, u on the basis. The least-squares fit ignoring the groups
  // lets its slopes carry the group effects when the random intercept is far
  // above the residual one, and so would the working response's within-group
  // part, whose residual would then be lost in rounding. So on the basis
  // directions that vary within groups (kWithinNull) u is the within-group
  // fit, on the others the least-squares fit.
  const Eigen::VectorXd u_ls = rotation.transpose() * r_full.topRightCorner(pe, 1);
  const Eigen::VectorXd pilot_u = within_pilot(w_basis, q_within, u_ls);
  const Eigen::VectorXd t = basis * pilot_u;  // on the scaled columns
  // The working response (y - X t) / resid_scale: its within sums from the
  // factor, its group means from the reference rows plus the mean differences.
  {
    const Eigen::VectorXd v = q_within - w_basis * pilot_u;
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> xx(
        ws.within_xx.data(), pe, pe);
    xx.noalias() = w_basis.transpose() * w_basis;
    Eigen::Map<Eigen::VectorXd>(ws.within_xy.data(), pe) =
        (w_basis.transpose() * v) * inv_resid_scale;
    ws.within_yy = (v.squaredNorm() + rho * rho) * inv_resid_scale * inv_resid_scale;
  }
  for (std::size_t g = 0; g < n_g; ++g) {
    if (!(ws.group_w[g] > 0.0)) continue;
    double e_ref = ybar_ref[g], e_diff = diff_y[g];
    for (std::size_t j = 0; j < p; ++j) {
      const double tj = t(static_cast<Eigen::Index>(j));
      e_ref -= xbar_ref[g * p + j] * tj;
      e_diff -= diff_x[g * p + j] * tj;
    }
    ws.group_mean_y[g] = (e_ref + e_diff) * inv_resid_scale;
  }

  // T = s D^-1 R^-1 U and the pilot coefficients y_scale D^-1 t.
  double log_det_r = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    const Eigen::Index je = static_cast<Eigen::Index>(j);
    for (std::size_t l = 0; l < p; ++l)
      ws.to_design[j * p + l] =
          basis(je, static_cast<Eigen::Index>(l)) / col_scale[j] * ws.response_scale;
    ws.pilot[j] = t(je) / col_scale[j] * y_scale;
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
        v += tm[static_cast<std::size_t>(i) * p + k] *
             ws.to_design[static_cast<std::size_t>(j) * p + k];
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

namespace {

// Scratch of the criterion, sized once per fit and reused by every
// evaluation: X'V^-1 X (lower triangle) and its Cholesky factor in place, and
// X'V^-1 y.
struct CriterionScratch {
  Eigen::MatrixXd a;  // p x p
  Eigen::VectorXd b;  // p
};

CriterionScratch criterion_scratch(const LmerWorkspace& ws) {
  CriterionScratch c;
  c.a.resize(ws.n_coef, ws.n_coef);
  c.b.resize(ws.n_coef);
  return c;
}

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Factors above this are folded into the exponent of the running product,
// which then stays far inside the range of double after any one more factor
// (each below 2^500 while lambda n is).
constexpr double kProductFold = 0x1p500;

double working_criterion(const LmerWorkspace& ws, double theta_w, CriterionScratch& c) {
  if (!ws.usable) return kInf;
  const Eigen::Index p = ws.n_coef, n_g = ws.n_groups;
  const double lambda = theta_w * theta_w;
  c.a = Eigen::Map<const RowMatrix>(ws.within_xx.data(), p, p);
  c.b = Eigen::Map<const Eigen::VectorXd>(ws.within_xy.data(), p);
  double s = ws.within_yy;
  // One pass over the groups' means, the lower triangle only. Beside it,
  // sum_g log1p(lambda n_g) as the logarithm of the product of the factors
  // 1 + lambda n_g: one logarithm per evaluation rather than one per group.
  // The rounding of each 1 + lambda n_g is carried beside the product, so
  // that factors near 1 keep the digits of lambda n_g; that of the products
  // adds up to G ulps, below the rounding of (N - p) log(rss). The sum of
  // log1p where a factor is not above 0 (a NaN sum) or is too large to keep
  // the product in range.
  double* a = c.a.data();
  double* b = c.b.data();
  double prod = 1.0, rel = 0.0;
  int expo = 0;
  bool plain = true;
  for (Eigen::Index g = 0; g < n_g; ++g) {
    const double n = ws.group_w[static_cast<std::size_t>(g)];
    const double x = lambda * n;
    const double f = 1.0 + x;
    const double inv_f = 1.0 / f;
    const double back = f - 1.0;
    rel += ((1.0 - (f - back)) + (x - back)) * inv_f;  // 1 + x less f, exactly, over f
    prod *= f;
    plain = plain && f > 0.0 && f < kProductFold;
    if (prod > kProductFold) {
      int e = 0;
      prod = std::frexp(prod, &e);
      expo += e;
    }
    const double h = n * inv_f;
    const double my = ws.group_mean_y[static_cast<std::size_t>(g)];
    const double* mx = ws.group_mean_x.data() + static_cast<std::size_t>(g) * p;
    for (Eigen::Index j = 0; j < p; ++j) {
      const double hj = h * mx[j];
      b[j] += hj * my;
      double* col = a + j * p;
      for (Eigen::Index i = j; i < p; ++i) col[i] += hj * mx[i];
    }
    s += h * my * my;
  }
  double log_v = std::log(prod) + std::log1p(rel) + static_cast<double>(expo) * std::log(2.0);
  if (!plain || !std::isfinite(rel)) {
    log_v = 0.0;
    for (const double n : ws.group_w) log_v += std::log1p(lambda * n);
  }
  // Cholesky in place, strictly positive pivots only (NaN fails too).
  double log_det = 0.0;
  for (Eigen::Index j = 0; j < p; ++j) {
    const double d = c.a(j, j) - c.a.row(j).head(j).squaredNorm();
    if (!(d > 0.0)) return kInf;
    log_det += std::log(d);
    const double ljj = std::sqrt(d);
    c.a(j, j) = ljj;
    for (Eigen::Index i = j + 1; i < p; ++i)
      c.a(i, j) = (c.a(i, j) - c.a.row(i).head(j).dot(c.a.row(j).head(j))) / ljj;
  }
  c.a.triangularView<Eigen::Lower>().solveInPlace(c.b);
  const double rss = s - c.b.squaredNorm();
  if (!(rss > kRssResolution * s)) return kInf;
  return log_det + log_v + static_cast<double>(ws.n_obs - ws.n_coef) * std::log(rss);
}

}  // namespace

double working_criterion(const LmerWorkspace& ws, double theta_w) {
  CriterionScratch c = criterion_scratch(ws);
  return working_criterion(ws, theta_w, c);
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
  CriterionScratch scratch = criterion_scratch(ws);
  const auto d = [&ws, &scratch](double theta) { return working_criterion(ws, theta, scratch); };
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
  double theta = chosen.theta;
  for (int polish = 0;; ++polish) {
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
  // The criterion is resolved to about 1e-16 of its size, which leaves the
  // search's theta some 1e-8 (relative) from the optimum; its derivative is
  // resolved far better, so one Newton step on the profiled criterion in
  // lambda, if it is small (kPolishStep) and the curvature positive,
  // polishes theta.
  if (polish == 0 && theta > 0.0) {
    const double curvature = d2 - rss1 * rss1 / (sigma2 * sigma2 * df);
    const double step = -d1 / curvature;
    if (curvature > 0.0 && std::fabs(step) <= kPolishStep * lambda && lambda + step > 0.0) {
      theta = std::sqrt(lambda + step);
      continue;
    }
  }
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
}

}  // namespace raravuzi
