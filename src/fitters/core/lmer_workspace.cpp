// The REML fit's workspace: one pass over the rows, then steps on the sums it
// leaves. Each row is split into its group's weighted mean and its deviation
// from it; the deviations enter a Householder R as the pass reads them, the
// means are kept per group. Every later step works on those: the centred
// group means and that R together are a factor of the centred design, the
// grand means complete it, and the basis, the rank, the identification of
// theta and the working response all come from them.
#include "fitters/core/lmer_reml.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "fitters/core/lmer_block_qr.h"
#include "shared/eigen.h"

namespace raravuzi {

namespace {

using Vec = std::vector<double>;
using Eigen::Index;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Weighted values up to this size (and down to its inverse) are
// triangularised as they come, before the columns' scales are known: sums of
// their squares over 1e12 rows stay far inside the range of double. Beyond
// it the rows are triangularised again on the scaled values.
constexpr double kUnscaledRange = 1e100;

// A basis direction whose within-group share of its variation (its diagonal
// element of the pooled within cross products, the basis being orthonormal)
// is at or below this counts as constant within groups for the pilot fit.
// Any pilot gives the same criterion up to rounding; this only keeps the
// within fit from being asked for a direction it cannot determine, such as
// an intercept given up to an ulp per row (a share near 1e-32).
constexpr double kWithinNull = 1e-10;

// The power of two at or below |v| (1 for 0), to rescale without rounding.
double power_of_two(double v) { return v == 0.0 ? 1.0 : std::ldexp(1.0, std::ilogb(v)); }

Index idx(std::size_t i) { return static_cast<Index>(i); }

// Everything the workspace is built from, filled step by step. Scaled units:
// each column divided by the power of two col_scale_j at or above its
// largest root-weighted value, the response likewise by y_scale, weights by
// their mean.
struct Build {
  // The arguments.
  const double* design = nullptr;
  const double* response = nullptr;
  const double* weights = nullptr;
  const int* group = nullptr;
  std::size_t n = 0, p = 0, n_groups = 0;
  double x(std::size_t i, std::size_t j) const { return design[j * n + i]; }

  // The pass over the rows, in the weights as given.
  std::size_t kept = 0;   // rows of positive weight
  std::size_t first = 0;  // the group of the first of them, whose first row is the reference
  double total_w = 0.0, w_big = 0.0, y_big = 0.0;
  bool finite = true;
  // Per group, side by side so that a row reads one block of stride values:
  // the sum of weights; the reference, the group's first row of positive
  // weight (design row, then response); the weighted mean difference of its
  // rows from the reference, in the same order.
  std::size_t stride = 0;
  Vec groups;
  Vec col_big;  // p: the largest |x_ij|
  double* record(std::size_t g) { return groups.data() + g * stride; }
  const double* record(std::size_t g) const { return groups.data() + g * stride; }
  const double* ref(std::size_t g) const { return record(g) + 1; }
  const double* mean_diff(std::size_t g) const { return record(g) + 2 + p; }
  Eigen::MatrixXd r_within;   // (p + 1)^2: R of the within-group deviations, response last

  // Working units.
  double mean_w = 1.0, y_scale = 1.0;
  Vec col_scale, inv_col_scale;

  // The groups with weight, in code order, their working weights, their
  // weighted means less the grand ones (response last) and the grand means.
  std::vector<std::size_t> used;
  Eigen::VectorXd n_used;
  RowMatrix centred;       // G' x (p + 1)
  Eigen::VectorXd grand;   // p + 1
  double n_total = 0.0;    // the sum of n_used
  Eigen::MatrixXd r_centred;  // (p + 1)^2: R of [r_within; root(n_g) centred_g]

  // The basis Z = (scaled X) T, whose group means are (1, centred_g) K, and
  // the response's least-squares coordinates on it with their residual norm.
  Eigen::MatrixXd t_map;  // p x p
  Eigen::MatrixXd k_map;  // (p + 1) x p
  Eigen::VectorXd u_ls;
  double ls_resid = 0.0;
  double log_det_t = 0.0;  // log |det T|
  Eigen::MatrixXd w_basis;  // p x p: the within factor on the basis, R_within Z
};

[[noreturn]] void refuse_code(std::size_t i, std::size_t n_groups) {
  throw std::invalid_argument("group has a code outside 1.." + std::to_string(n_groups) +
                              " at position " + std::to_string(i + 1));
}

[[noreturn]] void refuse_weight(std::size_t i) {
  throw std::invalid_argument("weights has a negative value at position " + std::to_string(i + 1));
}

bool row_finite(const Build& b, std::size_t i) {
  for (std::size_t j = 0; j < b.p; ++j)
    if (!std::isfinite(b.x(i, j))) return false;
  return true;
}

// The one pass over the rows. It checks the codes and weights (refused before
// any result), and for each row of positive weight takes its group's first
// such row as a reference, the sum of weights and the running weighted mean
// of each row's difference from the reference; and enters into R each row's
// difference from the running mean of the rows before it, times root(w W /
// (W + w)) (W their weight), whose squares add up to the within-group sums
// of squares. The differences keep within-group variation that is small
// beside the values (a random intercept far above the residual one): they
// are exact for values within a factor 2 of each other, and 0 for a column
// constant in the group. A group's sums and reference row are kept side by
// side, so that each row reads and updates one small block.
void read_rows(Build& b) {
  const std::size_t p = b.p;
  BlockQr qr = block_qr(p + 1, b.n);
  const std::size_t ld = row_stride(qr);
  Vec d(p + 1);
  for (std::size_t i = 0; i < b.n; ++i) {
    const int code = b.group[i];
    if (code < 1 || static_cast<std::size_t>(code) > b.n_groups) refuse_code(i, b.n_groups);
    const double w = b.weights[i];
    if (w < 0.0) refuse_weight(i);
    const double y = b.response[i];
    if (!(w > 0.0) || !std::isfinite(w) || !std::isfinite(y)) {
      // Weight 0: in no sum, but checked. NaN or infinite: the fit is refused,
      // after the codes and weights of every row are checked.
      b.finite = b.finite && w == 0.0 && std::isfinite(y) && row_finite(b, i);
      continue;
    }
    const std::size_t g = static_cast<std::size_t>(code - 1);
    double* rec = b.record(g);
    double* ref = rec + 1;
    double* mean = ref + p + 1;
    const double before = rec[0];
    if (before == 0.0) {  // the group's first row
      for (std::size_t j = 0; j < p; ++j) ref[j] = b.x(i, j);
      ref[p] = y;
    }
    if (b.kept++ == 0) b.first = g;
    b.total_w += w;
    b.w_big = std::max(b.w_big, w);
    b.y_big = std::max(b.y_big, std::fabs(y));
    for (std::size_t j = 0; j < p; ++j) {
      const double v = b.x(i, j);
      b.finite = b.finite && std::isfinite(v);
      b.col_big[j] = std::max(b.col_big[j], std::fabs(v));
      d[j] = v - ref[j];
    }
    d[p] = y - ref[p];
    const double after = before + w;
    rec[0] = after;
    const double share = w / after;
    if (before > 0.0) {
      const double f = std::sqrt(share * before);
      double* row = next_row(qr);
      for (std::size_t j = 0; j <= p; ++j) row[j * ld] = f * (d[j] - mean[j]);
    }
    for (std::size_t j = 0; j <= p; ++j) mean[j] += share * (d[j] - mean[j]);
  }
  b.r_within = finish(qr);
}

// Values whose squares leave the range of double: the within-group R again,
// from the scaled rows' deviations from their groups' means (the mean
// differences already scaled), in working weights.
void retriangularise_scaled(Build& b) {
  const std::size_t p = b.p;
  BlockQr qr = block_qr(p + 1, b.kept);
  const std::size_t ld = row_stride(qr);
  const double inv_y = 1.0 / b.y_scale;
  for (std::size_t i = 0; i < b.n; ++i) {
    const double w = b.weights[i];
    if (!(w > 0.0)) continue;
    const std::size_t g = static_cast<std::size_t>(b.group[i] - 1);
    const double rw = std::sqrt(w / b.mean_w);
    const double* ref = b.ref(g);
    const double* mean = b.mean_diff(g);
    double* row = next_row(qr);
    for (std::size_t j = 0; j < p; ++j)
      row[j * ld] = rw * ((b.x(i, j) - ref[j]) * b.inv_col_scale[j] - mean[j]);
    row[p * ld] = rw * ((b.response[i] - ref[p]) * inv_y - mean[p]);
  }
  b.r_within = finish(qr);
}

// Weights divided by their mean, columns and response by powers of two at or
// above their largest root-weighted values. False where the data are not
// finite, have fewer rows of positive weight than columns, or hold a column of
// zeros or one beyond the range of double.
bool to_working_units(Build& b) {
  const std::size_t p = b.p;
  if (!b.finite || b.kept == 0 || b.kept < p) return false;
  b.mean_w = b.total_w / static_cast<double>(b.kept);
  if (!std::isfinite(b.mean_w)) return false;
  const double root_big = std::sqrt(b.w_big), root_working = std::sqrt(b.w_big / b.mean_w);
  const auto in_range = [](double v) { return v <= kUnscaledRange && v >= 1.0 / kUnscaledRange; };
  bool as_read = b.r_within.allFinite() && in_range(b.y_big * root_big);
  for (std::size_t j = 0; j < p; ++j) {
    const double big = b.col_big[j] * root_working;
    if (!(big > 0.0) || !std::isfinite(big)) return false;
    as_read = as_read && in_range(b.col_big[j] * root_big);
    b.col_scale[j] = 2.0 * power_of_two(big);
    b.inv_col_scale[j] = 1.0 / b.col_scale[j];
  }
  b.y_scale = 2.0 * power_of_two(b.y_big * root_working);
  const double inv_y = 1.0 / b.y_scale;
  for (std::size_t g = 0; g < b.n_groups; ++g) {
    double* rec = b.record(g);
    rec[0] /= b.mean_w;
    double* mean = rec + 2 + p;
    for (std::size_t j = 0; j < p; ++j) mean[j] *= b.inv_col_scale[j];
    mean[p] *= inv_y;
  }
  if (!as_read) {
    retriangularise_scaled(b);
    return true;
  }
  const double inv_root_m = 1.0 / std::sqrt(b.mean_w);
  for (std::size_t j = 0; j <= p; ++j)
    b.r_within.col(idx(j)) *= (j < p ? b.inv_col_scale[j] : inv_y) * inv_root_m;
  return true;
}

// Each group's weighted means less the grand ones, from the differences of
// its reference row from the first group's (exact for values within a factor
// 2 of each other, so that a constant added to a column cancels without
// rounding), and R of the within R stacked over them, root(n_g) each: a
// factor of the centred design and response.
void centre_groups(Build& b) {
  const std::size_t p = b.p;
  for (std::size_t g = 0; g < b.n_groups; ++g)
    if (b.record(g)[0] > 0.0) b.used.push_back(g);
  const Index n_used = idx(b.used.size()), c = idx(p + 1);
  b.n_used.resize(n_used);
  b.centred.resize(n_used, c);
  const double* first = b.ref(b.first);
  const double inv_y = 1.0 / b.y_scale;
  for (Index u = 0; u < n_used; ++u) {
    const std::size_t g = b.used[static_cast<std::size_t>(u)];
    const double* ref = b.ref(g);
    const double* mean = b.mean_diff(g);
    b.n_used(u) = b.record(g)[0];
    for (std::size_t j = 0; j <= p; ++j)
      b.centred(u, idx(j)) = (ref[j] - first[j]) * (j < p ? b.inv_col_scale[j] : inv_y) + mean[j];
  }
  b.n_total = b.n_used.sum();
  const Eigen::VectorXd offset = b.centred.transpose() * b.n_used / b.n_total;
  b.centred.rowwise() -= offset.transpose();
  b.grand = offset;
  for (std::size_t j = 0; j < p; ++j) b.grand(idx(j)) += first[j] * b.inv_col_scale[j];
  b.grand(idx(p)) += first[p] * inv_y;

  BlockQr qr = block_qr(p + 1, p + 1 + b.used.size());
  const std::size_t ld = row_stride(qr);
  for (Index i = 0; i < c; ++i) {
    double* row = next_row(qr);
    for (Index j = 0; j < c; ++j)
      row[static_cast<std::size_t>(j) * ld] = j >= i ? b.r_within(i, j) : 0.0;
  }
  for (Index u = 0; u < n_used; ++u) {
    double* row = next_row(qr);
    const double rn = std::sqrt(b.n_used(u));
    for (Index j = 0; j < c; ++j) row[static_cast<std::size_t>(j) * ld] = rn * b.centred(u, j);
  }
  b.r_centred = finish(qr);
}

// R of the Householder QR of a (at least as many rows as columns).
Eigen::MatrixXd upper_r(const Eigen::MatrixXd& a) {
  if (a.cols() == 0) return Eigen::MatrixXd(0, 0);
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
  return qr.matrixQR().topRows(a.cols()).triangularView<Eigen::Upper>();
}

// R^-1 of an upper triangular R (empty for an empty R: Eigen's triangular
// solves read their operands' first coefficient, which it does not have).
Eigen::MatrixXd upper_inverse(const Eigen::MatrixXd& r) {
  const Index k = r.cols();
  if (k == 0) return Eigen::MatrixXd(0, 0);
  return r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(k, k));
}

// The columns of a in the given order.
Eigen::MatrixXd columns(const Eigen::MatrixXd& a, const std::vector<Index>& order) {
  Eigen::MatrixXd out(a.rows(), idx(order.size()));
  for (std::size_t k = 0; k < order.size(); ++k) out.col(idx(k)) = a.col(order[k]);
  return out;
}

// Whether every column of R (their lengths given) lies further than
// kRankTolerance of its length from the span of the others: |R_kk| from
// those before it, and 1 / |row k of R^-1| from all of them.
bool independent(const Eigen::MatrixXd& r, const Eigen::VectorXd& length) {
  const Index k = r.cols();
  for (Index j = 0; j < k; ++j)
    if (!(std::fabs(r(j, j)) > kRankTolerance * length(j))) return false;
  const Eigen::MatrixXd r_inv = upper_inverse(r);
  for (Index j = 0; j < k; ++j)
    if (!(1.0 / r_inv.row(j).norm() > kRankTolerance * length(j))) return false;
  return true;
}

// One dependency of the centred columns: X_c t = 0 with t_k = -1 for the
// column k it drops; `rest` the columns it keeps, which are independent.
struct Dependency {
  bool found = false;
  std::vector<Index> rest;
  Eigen::VectorXd t;    // p
  double resid = 0.0;   // |X_c t|
};

// The centred columns' one dependency, where they have exactly one: after a
// constant column (whose centred values are all exactly 0), or else the
// column the smallest singular direction of the centred columns, each scaled
// to unit length, leans on most.
Dependency centred_dependency(const Build& b) {
  const Index p = idx(b.p);
  Dependency dep;
  const Eigen::VectorXd length = b.r_centred.leftCols(p).colwise().norm().transpose();
  std::vector<Index> varying, constant;
  for (Index j = 0; j < p; ++j) (length(j) > 0.0 ? varying : constant).push_back(j);
  Eigen::VectorXd unit(idx(varying.size()));
  for (std::size_t k = 0; k < varying.size(); ++k) unit(idx(k)) = length(varying[k]);
  const Eigen::MatrixXd r_varying =
      upper_r(columns(b.r_centred, varying) * unit.cwiseInverse().asDiagonal());
  const bool all_independent = independent(r_varying, Eigen::VectorXd::Ones(unit.size()));
  dep.t = Eigen::VectorXd::Zero(p);
  if (constant.size() == 1 && all_independent) {
    dep.found = true;
    dep.rest = varying;
    dep.t(constant[0]) = -1.0;
    return dep;
  }
  if (!constant.empty() || all_independent) return dep;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(r_varying, Eigen::ComputeFullV);
  Index lean = 0;
  svd.matrixV().col(r_varying.cols() - 1).cwiseAbs().maxCoeff(&lean);
  const Index dropped = varying[static_cast<std::size_t>(lean)];
  for (Index j : varying)
    if (j != dropped) dep.rest.push_back(j);
  std::vector<Index> order = dep.rest;
  order.push_back(dropped);
  const Eigen::MatrixXd r = upper_r(columns(b.r_centred, order));
  const Index k = idx(dep.rest.size());
  Eigen::VectorXd rest_length(k);
  for (Index j = 0; j < k; ++j) rest_length(j) = length(dep.rest[static_cast<std::size_t>(j)]);
  if (!independent(r.topLeftCorner(k, k), rest_length)) return dep;
  const Eigen::VectorXd coef = upper_inverse(r.topLeftCorner(k, k)) * r.col(k).head(k);
  for (Index j = 0; j < k; ++j) dep.t(dep.rest[static_cast<std::size_t>(j)]) = coef(j);
  dep.t(dropped) = -1.0;
  dep.resid = std::fabs(r(k, k));
  dep.found = true;
  return dep;
}

// The basis where the columns span the constant: 1 / root(N), then the
// orthonormal basis of the centred columns `rest`. With X t = (m't) 1, T maps
// it to the scaled columns; the response's coordinates are root(N) times its
// grand mean and those of its centred part.
void constant_basis(Build& b, const Dependency& dep, double mt) {
  const Index p = idx(b.p), k = idx(dep.rest.size());
  std::vector<Index> order = dep.rest;
  order.push_back(p);
  const Eigen::MatrixXd r = upper_r(columns(b.r_centred, order));
  const Eigen::MatrixXd q = upper_inverse(r.topLeftCorner(k, k));
  const double root_n = std::sqrt(b.n_total);
  b.k_map = Eigen::MatrixXd::Zero(p + 1, p);
  b.k_map(0, 0) = 1.0 / root_n;
  Eigen::MatrixXd spread = Eigen::MatrixXd::Zero(p, k);  // E_rest Q
  for (Index j = 0; j < k; ++j) spread.row(dep.rest[static_cast<std::size_t>(j)]) = q.row(j);
  b.k_map.bottomRightCorner(p, k) = spread;
  b.t_map.resize(p, p);
  b.t_map.col(0) = dep.t / (mt * root_n);
  const Eigen::RowVectorXd m_spread = b.grand.head(p).transpose() * spread;
  b.t_map.rightCols(k) = spread - dep.t * m_spread / mt;
  b.u_ls.resize(p);
  b.u_ls(0) = root_n * b.grand(p);
  b.u_ls.tail(k) = r.col(k).head(k);
  b.ls_resid = std::fabs(r(k, k));
  b.log_det_t = -std::log(std::fabs(mt * root_n));
  for (Index j = 0; j < k; ++j) b.log_det_t -= std::log(std::fabs(r(j, j)));
}

// The basis of columns that do not span the constant, from R of the centred
// factor stacked over the grand means, root(N) times: the columns about the
// origin. False where they are not of full rank.
bool origin_basis(Build& b) {
  const Index p = idx(b.p);
  Eigen::MatrixXd stacked(p + 2, p + 1);
  stacked.topRows(p + 1) = b.r_centred;
  stacked.row(p + 1) = std::sqrt(b.n_total) * b.grand.transpose();
  const Eigen::MatrixXd r = upper_r(stacked);
  const Eigen::MatrixXd r_x = r.topLeftCorner(p, p);
  if (!independent(r_x, r_x.colwise().norm().transpose())) return false;
  b.t_map = upper_inverse(r_x);
  b.k_map.resize(p + 1, p);
  b.k_map.row(0) = b.grand.head(p).transpose() * b.t_map;
  b.k_map.bottomRows(p) = b.t_map;
  b.u_ls = r.col(p).head(p);
  b.ls_resid = std::fabs(r(p, p));
  b.log_det_t = 0.0;
  for (Index j = 0; j < p; ++j) b.log_det_t -= std::log(std::fabs(r(j, j)));
  return true;
}

// Rank, decided once, and the basis. The columns span the constant where the
// centred columns have one dependency t whose combination X t = (m't) 1 +
// X_c t is the constant to within kRankTolerance (|X_c t| against it) and is
// no combination of columns nearly cancelling (its length against those of
// the columns it takes); then every rule is read about the means. Otherwise
// about the origin.
bool choose_basis(Build& b) {
  const Index p = idx(b.p);
  if (p == 0) {  // no basis; the response's residual is all of it
    b.k_map.resize(1, 0);
    b.ls_resid = std::sqrt(b.r_centred.squaredNorm() + b.n_total * b.grand(0) * b.grand(0));
    return true;
  }
  const Dependency dep = centred_dependency(b);
  if (dep.found) {
    const double mt = b.grand.head(p).dot(dep.t);
    const double along = std::sqrt(b.n_total) * std::fabs(mt);
    double largest = 0.0;
    for (Index j = 0; j < p; ++j) {
      const double length =
          std::sqrt(b.r_centred.col(j).squaredNorm() + b.n_total * b.grand(j) * b.grand(j));
      largest = std::max(largest, std::fabs(dep.t(j)) * length);
    }
    if (dep.resid <= kRankTolerance * along && along > kRankTolerance * largest) {
      constant_basis(b, dep, mt);
      return true;
    }
  }
  return origin_basis(b);
}

// The basis's group means, (1, centred_g) K, and its within factor R_within
// K, rotated (U) so that the between-group cross products are diagonal: a
// direction constant within groups (an intercept, a group-level covariate)
// is then one coordinate, whose pivot, small at large theta, keeps its
// digits.
void rotate_basis(Build& b, LmerWorkspace& ws) {
  const Index p = idx(b.p), g = idx(b.used.size());
  ws.group_mean_x.resize(static_cast<std::size_t>(g * p));
  // Eigen's blocks and products of an empty matrix offset its null data:
  // a design without columns has nothing to rotate.
  if (p == 0) return;
  RowMatrix means(g, p);
  means.noalias() = b.centred.leftCols(p) * b.k_map.bottomRows(p);
  means.rowwise() += b.k_map.row(0);
  b.w_basis.noalias() =
      b.r_within.topLeftCorner(p, p).triangularView<Eigen::Upper>() * b.k_map.bottomRows(p);
  Eigen::MatrixXd rotation = Eigen::MatrixXd::Identity(p, p);
  const Eigen::MatrixXd between = means.transpose() * b.n_used.asDiagonal() * means;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(between);
  if (eig.info() == Eigen::Success) rotation = eig.eigenvectors();
  Eigen::Map<Eigen::MatrixXd>(ws.group_mean_x.data(), g, p) = means * rotation;
  b.w_basis = b.w_basis * rotation;
  b.k_map = b.k_map * rotation;
  b.t_map = b.t_map * rotation;
  b.u_ls = rotation.transpose() * b.u_ls;
}

// Whether the design spans the weighted indicator of every group: possible
// only for at most p groups. The indicators are set beside the basis in the
// split of the rows into within-group deviations (where an indicator is 0)
// and group means (root(n_g) in its own group's row): each must lie within
// kRankTolerance of its length from the span of what precedes them.
bool spans_every_group(const Build& b, const LmerWorkspace& ws) {
  const Index p = idx(b.p), g = idx(b.used.size());
  if (g > p) return false;
  Eigen::MatrixXd stacked = Eigen::MatrixXd::Zero(p + g, p + g);
  stacked.topLeftCorner(p, p) = b.w_basis;
  const Eigen::Map<const Eigen::MatrixXd> means(ws.group_mean_x.data(), g, p);
  const Eigen::VectorXd root_n = b.n_used.cwiseSqrt();
  stacked.bottomLeftCorner(g, p) = root_n.asDiagonal() * means;
  stacked.bottomRightCorner(g, g) = root_n.asDiagonal();
  // In place: only the diagonal of R is read.
  const Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(stacked);
  for (Index u = 0; u < g; ++u)
    if (std::fabs(stacked(p + u, p + u)) > kRankTolerance * root_n(u)) return false;
  return true;
}

// Whether theta is identified (kFlatDispersion), from the group means of the
// orthonormal basis. With n_g the groups' weights and F the G x p matrix of
// rows n_g zbar_g, the nonzero eigenvalues of K'ZZ'K are those of
// C = diag(n) - F F', and the other N - p - rank(C) are 0.
bool theta_identified(const Build& b, const LmerWorkspace& ws) {
  const double df = static_cast<double>(ws.n_obs) - static_cast<double>(ws.n_coef);
  if (!(df > 1.0)) return false;  // one contrast: its variance is all there is
  if (spans_every_group(b, ws)) return false;
  const Index p = idx(b.p), g = idx(b.used.size());
  // tr C and tr C^2, the latter as its diagonal plus the off-diagonal part
  // |F'F|^2 - sum_g |F_g|^4, so that no term of size n_g^2 cancels.
  Eigen::ArrayXd f2 = Eigen::ArrayXd::Zero(g);
  double off_diagonal = 0.0;
  if (p > 0) {
    const Eigen::Map<const Eigen::MatrixXd> means(ws.group_mean_x.data(), g, p);
    const Eigen::MatrixXd f = b.n_used.asDiagonal() * means;
    f2 = f.rowwise().squaredNorm();
    off_diagonal = std::max(0.0, (f.transpose() * f).squaredNorm() - f2.square().sum());
  }
  const Eigen::ArrayXd cgg = b.n_used.array() - f2;
  const double t1 = cgg.sum();
  const double t2 = cgg.square().sum() + off_diagonal;
  // The squared coefficient of variation of the df eigenvalues.
  const double dispersion = df * t2 / (t1 * t1) - 1.0;
  return t1 > 0.0 && dispersion > kFlatDispersion;
}

// The pilot on the rotated basis: the least-squares coordinates u_ls on the
// directions without within-group variation, and on the others the
// within-group fit given those, from the within factor W on the basis and
// the response's part q of it. The least-squares coordinates throughout
// where that fit cannot be formed.
Eigen::VectorXd within_pilot(const Eigen::MatrixXd& w_basis, const Eigen::VectorXd& q,
                             const Eigen::VectorXd& u_ls) {
  const Index p = u_ls.size();
  std::vector<Index> varying, flat;
  for (Index l = 0; l < p; ++l)
    (w_basis.col(l).squaredNorm() > kWithinNull ? varying : flat).push_back(l);
  if (varying.empty()) return u_ls;
  const Eigen::MatrixXd a = columns(w_basis, varying);
  Eigen::VectorXd rhs = q;
  for (Index l : flat) rhs -= w_basis.col(l) * u_ls(l);
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
  if (qr.rank() < a.cols()) return u_ls;
  const Eigen::VectorXd sol = qr.solve(rhs);
  if (!sol.allFinite()) return u_ls;
  Eigen::VectorXd out = u_ls;
  for (std::size_t k = 0; k < varying.size(); ++k) out(varying[k]) = sol(idx(k));
  return out;
}

// The pilot fit, u on the basis, and the working response (y - Z u) / r,
// r a power of two near the least-squares residual's size. The least-squares
// fit ignoring the groups lets its slopes carry the group effects when the
// random intercept is far above the residual one, and so would the working
// response's within-group part, whose residual would then be lost in
// rounding: so on the directions that vary within groups (kWithinNull) u is
// the within-group fit. Its within sums come from the within factor, its
// group means from the grand part (one number) and the centred part.
Eigen::VectorXd working_response(const Build& b, LmerWorkspace& ws, double inv_resid_scale) {
  const Index p = idx(b.p), g = idx(b.used.size());
  const double rho = b.r_within(p, p);
  double grand_part = b.grand(p);  // one number for every group, formed before the centred part
  ws.within_yy = rho * rho;
  Eigen::VectorXd u(0), fitted = Eigen::VectorXd::Zero(g);
  if (p > 0) {
    const Eigen::VectorXd q = b.r_within.col(p).head(p);
    u = within_pilot(b.w_basis, q, b.u_ls);
    const Eigen::VectorXd v = q - b.w_basis * u;
    Eigen::Map<RowMatrix>(ws.within_xx.data(), p, p).noalias() = b.w_basis.transpose() * b.w_basis;
    Eigen::Map<Eigen::VectorXd>(ws.within_xy.data(), p) =
        (b.w_basis.transpose() * v) * inv_resid_scale;
    ws.within_yy += v.squaredNorm();
    grand_part -= b.k_map.row(0).dot(u);
    fitted.noalias() = b.centred.leftCols(p) * (b.k_map.bottomRows(p) * u);
  }
  ws.within_yy *= inv_resid_scale * inv_resid_scale;
  ws.group_mean_y.resize(static_cast<std::size_t>(g));
  Eigen::Map<Eigen::VectorXd>(ws.group_mean_y.data(), g) =
      ((b.centred.col(p) - fitted).array() + grand_part) * inv_resid_scale;
  return u;
}

// T = s D^-1 T_scaled and the pilot y_scale D^-1 T u in the given units, and
// the difference of the two problems' criteria: log det X'V^-1 X gains
// p log m + 2 log|det D| - 2 log|det T_scaled|, the residual sum of squares
// the factor m s^2.
void map_to_design(const Build& b, LmerWorkspace& ws, const Eigen::VectorXd& u) {
  const Index p = idx(b.p);
  const Eigen::VectorXd t = b.t_map * u;
  double log_det_d = 0.0;
  for (Index j = 0; j < p; ++j) {
    const double inv = b.inv_col_scale[static_cast<std::size_t>(j)];
    for (Index l = 0; l < p; ++l)
      ws.to_design[static_cast<std::size_t>(j * p + l)] = b.t_map(j, l) * inv * ws.response_scale;
    ws.pilot[static_cast<std::size_t>(j)] = t(j) * inv * b.y_scale;
    log_det_d += std::log(b.col_scale[static_cast<std::size_t>(j)]);
  }
  const double log_m = std::log(ws.weight_mean);
  ws.log_det_offset = static_cast<double>(p) * log_m + 2.0 * (log_det_d - b.log_det_t) +
                      static_cast<double>(ws.n_obs - ws.n_coef) *
                          (log_m + 2.0 * std::log(ws.response_scale));
}

// The per-group sums of the workspace, compacted to the groups with weight.
void keep_used_groups(const Build& b, LmerWorkspace& ws) {
  ws.n_groups = static_cast<int>(b.used.size());
  ws.group_w.assign(b.n_used.data(), b.n_used.data() + b.n_used.size());
}

// The arguments, and every per-group and per-column sum sized and zeroed.
Build open_build(const double* design, std::size_t n, std::size_t p, const double* response,
                 const double* weights, const int* group, std::size_t n_groups) {
  Build b;
  b.design = design;
  b.response = response;
  b.weights = weights;
  b.group = group;
  b.n = n;
  b.p = p;
  b.n_groups = n_groups;
  b.stride = 2 * (p + 1) + 1;
  b.groups.assign(n_groups * b.stride, 0.0);
  b.col_big.assign(p, 0.0);
  b.col_scale.assign(p, 1.0);
  b.inv_col_scale.assign(p, 1.0);
  return b;
}

}  // namespace

LmerWorkspace lmer_workspace(const double* design, int n_obs, int n_coef, const double* response,
                             const double* weights, const int* group, int n_groups) {
  const std::size_t p = static_cast<std::size_t>(n_coef);
  Build b = open_build(design, static_cast<std::size_t>(n_obs), p, response, weights, group,
                       static_cast<std::size_t>(n_groups));
  read_rows(b);

  LmerWorkspace ws;
  ws.n_obs = static_cast<int>(b.kept);
  ws.n_coef = n_coef;
  ws.within_xx.assign(p * p, 0.0);
  ws.within_xy.assign(p, 0.0);
  ws.to_design.assign(p * p, 0.0);
  ws.pilot.assign(p, 0.0);
  ws.usable = to_working_units(b);
  if (!ws.usable) return ws;
  ws.weight_mean = b.mean_w;
  centre_groups(b);
  keep_used_groups(b, ws);
  ws.usable = choose_basis(b);
  if (!ws.usable) return ws;
  rotate_basis(b, ws);
  ws.identified = theta_identified(b, ws);
  const double resid_scale = power_of_two(b.ls_resid / std::sqrt(static_cast<double>(b.kept)));
  ws.response_scale = b.y_scale * resid_scale;
  const Eigen::VectorXd u = working_response(b, ws, 1.0 / resid_scale);
  map_to_design(b, ws, u);
  return ws;
}

}  // namespace raravuzi
