// CR2 variance of the group contrast. Within a cluster of group g the
// adjustment acts on units (images whose rows share one weight, else rows)
// through T = W^1/2 M^-1/2 W^1/2 - I with M = diag(w^2) - u u'/I_g, either by
// an eigendecomposition of M or, when units are rows, by a quadrature of
// M^-1/2 over the rank-one update that needs no factorisation.
#include "stats/cr2.h"

#include "shared/eigen.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace raravuzi {
namespace {

const char* const kNotPositive =
    "CR2 inner matrix is not positive definite (a group has a single cluster?)";

struct CR2Cluster {
  int code = 0;
  int group = 0;
  std::vector<int> image_code;
  std::vector<int> image_rows;
  std::vector<double> image_w;  // w of the image's first row
  std::unordered_map<int, int> image_index;
  std::vector<int> row_image;
  std::vector<double> row_w;
  std::vector<double> row_r;
  // Units: c_j rows sharing the weight w_j; row_unit maps rows to units.
  std::vector<double> unit_c;
  std::vector<double> unit_w;
  std::vector<int> row_unit;
  // Units of positive weight, the only ones the adjustment touches: a unit
  // of weight 0 is the limit in which A acts on it as the identity.
  std::vector<int> active;
  Eigen::MatrixXd T;  // over the active units (eigen route)
};

// A weight whose square under- or overflows: M cannot hold it, the
// quadrature can.
bool extreme_weight(double w) { return std::fabs(std::log(w)) > 230.0; }

// Units are the images when every row carries its image's weight.
bool collapse(CR2Cluster& cl) {
  const std::size_t rows = cl.row_w.size();
  bool images = true;
  for (std::size_t k = 0; k < rows && images; ++k)
    images = cl.row_w[k] == cl.image_w[cl.row_image[k]];
  if (images) {
    cl.unit_c.assign(cl.image_rows.begin(), cl.image_rows.end());
    cl.unit_w = cl.image_w;
    cl.row_unit = cl.row_image;
  } else {
    cl.unit_c.assign(rows, 1.0);
    cl.unit_w = cl.row_w;
    cl.row_unit.resize(rows);
    for (std::size_t k = 0; k < rows; ++k) cl.row_unit[k] = static_cast<int>(k);
  }
  for (std::size_t j = 0; j < cl.unit_w.size(); ++j)
    if (cl.unit_w[j] > 0) cl.active.push_back(static_cast<int>(j));
  return images;
}

double cluster_weight(const CR2Cluster& cl) {
  double s = 0.0;
  for (std::size_t j = 0; j < cl.unit_w.size(); ++j) s += cl.unit_c[j] * cl.unit_w[j];
  return s;
}

// The cluster's share of its group's information must be below 1 for M to
// be positive definite (a NaN share, from a group of zero information, too).
void check_share(const CR2Cluster& cl, double info) {
  const double lambda = cluster_weight(cl) / info;
  if (!(lambda < 1.0)) throw std::runtime_error(kNotPositive);
}

void cr2_adjust_eigen(CR2Cluster& cl, double info) {
  check_share(cl, info);
  const Eigen::Index m = static_cast<Eigen::Index>(cl.active.size());
  cl.T.resize(0, 0);
  if (m == 0) return;  // nothing to adjust
  Eigen::VectorXd w(m), u(m);
  for (Eigen::Index a = 0; a < m; ++a) {
    const int j = cl.active[a];
    w(a) = cl.unit_w[j];
    u(a) = std::sqrt(cl.unit_c[j]) * w(a) * std::sqrt(w(a));
  }
  Eigen::MatrixXd M = -(u * u.transpose()) / info;
  M.diagonal() += w.cwiseProduct(w);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(M);
  if (es.info() != Eigen::Success || !(es.eigenvalues().minCoeff() > 0))
    throw std::runtime_error(kNotPositive);
  // T + I = H H' with H = diag(sqrt w) V Lambda^-1/4.
  const Eigen::VectorXd root_w = w.cwiseSqrt();
  const Eigen::VectorXd quarter = es.eigenvalues().cwiseSqrt().cwiseSqrt().cwiseInverse();
  const Eigen::MatrixXd half = root_w.asDiagonal() * es.eigenvectors() * quarter.asDiagonal();
  cl.T = half * half.transpose();
  cl.T.diagonal().array() -= 1.0;
}

// A x for a per-row vector x of the cluster.
std::vector<double> cr2_apply(const CR2Cluster& cl, const std::vector<double>& x) {
  const std::size_t m = cl.active.size();
  std::vector<double> unit_sum(cl.unit_w.size(), 0.0);
  for (std::size_t k = 0; k < x.size(); ++k) unit_sum[cl.row_unit[k]] += x[k];
  Eigen::VectorXd b(static_cast<Eigen::Index>(m));
  for (std::size_t a = 0; a < m; ++a) {
    const int j = cl.active[a];
    b(a) = unit_sum[j] / std::sqrt(cl.unit_c[j]);
  }
  const Eigen::VectorXd tb = cl.T * b;
  std::vector<double> shift(cl.unit_w.size(), 0.0);
  for (std::size_t a = 0; a < m; ++a) {
    const int j = cl.active[a];
    shift[j] = tb(a) / std::sqrt(cl.unit_c[j]);
  }
  std::vector<double> out(x);
  for (std::size_t k = 0; k < x.size(); ++k) out[k] += shift[cl.row_unit[k]];
  return out;
}

// A applied to the three per-row columns r, 1 and w at once, by the
// trapezoid rule in s = ln t of M^-1/2 = (2/pi) int_0^inf (t^2 + M)^-1 dt
// with Sherman-Morrison for the rank-one part; the diagonal part integrates
// exactly and cancels the identity in T. Written in g_j = w_j^2/(w_j^2 + t^2),
// which lies in [0, 1], the integrand stays finite for weights whose squares
// under- or overflow.
std::array<std::vector<double>, 3> cr2_adjust_quadrature(const CR2Cluster& cl, double info) {
  check_share(cl, info);
  const double lambda = cluster_weight(cl) / info;
  const std::size_t rows = cl.row_w.size();
  const Eigen::Index m = static_cast<Eigen::Index>(cl.active.size());
  std::array<std::vector<double>, 3> out;
  out[0] = cl.row_r;
  out[1].assign(rows, 1.0);
  out[2] = cl.row_w;
  if (m == 0) return out;

  // Per active unit: the sums of the three columns and c_j w_j in the last.
  std::vector<Eigen::Index> slot(cl.unit_w.size(), -1);
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(m, 4);
  Eigen::ArrayXd w2(m), ln_w(m);
  std::vector<Eigen::Index> extreme;
  for (Eigen::Index a = 0; a < m; ++a) {
    const int j = cl.active[static_cast<std::size_t>(a)];
    const double wj = cl.unit_w[j];
    slot[static_cast<std::size_t>(j)] = a;
    ln_w(a) = std::log(wj);
    w2(a) = wj * wj;
    x(a, 3) = cl.unit_c[j] * wj;
    if (extreme_weight(wj)) extreme.push_back(a);
  }
  for (std::size_t k = 0; k < rows; ++k) {
    const Eigen::Index a = slot[static_cast<std::size_t>(cl.row_unit[k])];
    if (a < 0) continue;
    x(a, 0) += cl.row_r[k];
    x(a, 1) += 1.0;
    x(a, 2) += cl.row_w[k];
  }
  // Node bounds from ln w, so that the node count is finite for every
  // finite positive weight.
  const double s_lo = ln_w.minCoeff() + 0.5 * std::log(1.0 - lambda) - 36.0;
  const double s_hi = ln_w.maxCoeff() + 13.0;
  const long nodes = static_cast<long>(std::floor((s_hi - s_lo) / 0.2 + 1e-10)) + 1;
  constexpr double kStep = 0.12732395447351627;  // 0.2 * 2 / pi

  // Per node: g_j over the units, the sums d = g'x, and the shifts f g.
  Eigen::MatrixXd shift = Eigen::MatrixXd::Zero(m, 3);
  Eigen::VectorXd g(m);
  for (long i = 0; i < nodes; ++i) {
    const double s = s_lo + 0.2 * static_cast<double>(i);
    const double es = std::exp(s);
    g.array() = w2 / (w2 + es * es);
    for (Eigen::Index a : extreme) g(a) = 1.0 / (1.0 + std::exp(2.0 * (s - ln_w(a))));
    const double f = es * kStep / info / (1.0 - g.dot(x.col(3)) / info);
    for (int c = 0; c < 3; ++c) shift.col(c) += (f * g.dot(x.col(c))) * g;
  }
  for (std::size_t k = 0; k < rows; ++k) {
    const Eigen::Index a = slot[static_cast<std::size_t>(cl.row_unit[k])];
    if (a < 0) continue;
    for (int c = 0; c < 3; ++c) out[c][k] += shift(a, c);
  }
  return out;
}

void check_values(const std::vector<int>& group, const std::vector<double>& w,
                  const std::vector<double>& r) {
  std::size_t rows[2] = {0, 0};
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (group[i] != 0 && group[i] != 1)
      throw std::invalid_argument("cr2_wald: group codes must be 0 or 1");
    if (!(std::isfinite(w[i]) && w[i] >= 0))
      throw std::invalid_argument("cr2_wald: weights must be finite and non-negative");
    if (!std::isfinite(r[i])) throw std::invalid_argument("cr2_wald: residuals must be finite");
    ++rows[group[i]];
  }
  // The contrast needs both intercepts: a group without rows has no
  // clusters, so nothing of its (unbounded) variance would reach v_hat and
  // the other group's share alone would pass for the contrast's. Input
  // without any rows stays the empty result.
  if (w.empty()) return;
  if (rows[0] == 0) throw std::invalid_argument("cr2_wald: group 0 has no rows");
  if (rows[1] == 0) throw std::invalid_argument("cr2_wald: group 1 has no rows");
}

}  // namespace

CR2Result cr2_wald(const std::vector<int>& cluster, const std::vector<int>& image,
                   const std::vector<int>& group, const std::vector<double>& w,
                   const std::vector<double>& r) {
  const std::size_t n = cluster.size();
  if (image.size() != n || group.size() != n || w.size() != n || r.size() != n)
    throw std::invalid_argument("cr2_wald: input lengths differ");
  check_values(group, w, r);

  std::vector<CR2Cluster> clusters;
  std::unordered_map<int, int> cluster_index;
  for (std::size_t i = 0; i < n; ++i) {
    const auto found = cluster_index.emplace(cluster[i], static_cast<int>(clusters.size()));
    if (found.second) {
      clusters.emplace_back();
      clusters.back().code = cluster[i];
      clusters.back().group = group[i];
    }
    CR2Cluster& cl = clusters[static_cast<std::size_t>(found.first->second)];
    if (cl.group != group[i])
      throw std::invalid_argument("cr2_wald: a cluster spans both groups");
    const auto img = cl.image_index.emplace(image[i], static_cast<int>(cl.image_code.size()));
    if (img.second) {
      cl.image_code.push_back(image[i]);
      cl.image_rows.push_back(0);
      cl.image_w.push_back(w[i]);
    }
    const int j = img.first->second;
    ++cl.image_rows[static_cast<std::size_t>(j)];
    cl.row_image.push_back(j);
    cl.row_w.push_back(w[i]);
    cl.row_r.push_back(r[i]);
  }

  // Image units go to the eigendecomposition unless some weight is beyond
  // what M can hold; the quadrature realises the same operator on any units.
  CR2Result res;
  bool by_images = true;
  for (CR2Cluster& cl : clusters) {
    by_images = collapse(cl) && by_images;
    for (int j : cl.active) by_images = by_images && !extreme_weight(cl.unit_w[j]);
    res.info[cl.group] += cluster_weight(cl);
  }
  // Every weight of a group 0 leaves its intercept without information;
  // that, not a single cluster, is why M cannot be formed then.
  for (int g = 0; g < 2 && n > 0; ++g)
    if (!(res.info[g] > 0))
      throw std::runtime_error("cr2_wald: group " + std::to_string(g) +
                               " has no information (every weight is 0)");
  const double coef[2] = {-1.0 / res.info[0], 1.0 / res.info[1]};

  const std::size_t nc = clusters.size();
  std::vector<double> a_i(nc), b_i(nc);
  res.cluster_id.resize(nc);
  res.group.resize(nc);
  res.e_i.resize(nc);
  res.image_ids.resize(nc);
  res.adjusted_residual_sums.resize(nc);
  res.raw_residual_sums.resize(nc);
  for (std::size_t c = 0; c < nc; ++c) {
    CR2Cluster& cl = clusters[c];
    const double info = res.info[cl.group];
    std::array<std::vector<double>, 3> adj;
    if (by_images) {
      cr2_adjust_eigen(cl, info);
      adj[0] = cr2_apply(cl, cl.row_r);
      adj[1] = cr2_apply(cl, std::vector<double>(cl.row_w.size(), 1.0));
      adj[2] = cr2_apply(cl, cl.row_w);
    } else {
      adj = cr2_adjust_quadrature(cl, info);
    }
    const double ug = coef[cl.group];
    const std::size_t n_img = cl.image_code.size();
    std::vector<double> adj_sum(n_img, 0.0), raw_sum(n_img, 0.0);
    double sum_ar = 0.0, sum_w1 = 0.0, sum_aw = 0.0;
    for (std::size_t k = 0; k < cl.row_w.size(); ++k) {
      sum_ar += adj[0][k];
      sum_w1 += cl.row_w[k] * adj[1][k] * adj[1][k];
      sum_aw += adj[2][k];
      adj_sum[static_cast<std::size_t>(cl.row_image[k])] += adj[0][k];
      raw_sum[static_cast<std::size_t>(cl.row_image[k])] += cl.row_r[k];
    }
    res.e_i[c] = ug * sum_ar;
    res.v_hat += res.e_i[c] * res.e_i[c];
    b_i[c] = ug * ug * sum_w1;
    a_i[c] = sum_aw / (info * std::sqrt(info));
    res.cluster_id[c] = cl.code;
    res.group[c] = cl.group;
    res.image_ids[c] = cl.image_code;
    res.adjusted_residual_sums[c] = std::move(adj_sum);
    res.raw_residual_sums[c] = std::move(raw_sum);
  }

  // Bell-McCaffrey: B_jj = b_j - a_j^2, B_jk = -a_j a_k within a group.
  double trace = 0.0, frob = 0.0;
  for (std::size_t j = 0; j < nc; ++j) {
    const double bjj = b_i[j] - a_i[j] * a_i[j];
    trace += bjj;
    frob += bjj * bjj;
    for (std::size_t k = 0; k < nc; ++k)
      if (k != j && res.group[k] == res.group[j]) {
        const double bjk = a_i[j] * a_i[k];
        frob += bjk * bjk;
      }
  }
  res.df = trace * trace / frob;
  return res;
}

}  // namespace raravuzi
