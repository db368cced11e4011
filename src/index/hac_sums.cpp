// HAC sums with a Bartlett kernel of the regression of a target indicator on
// phi, for one target or for every target of one REF type in one pass, and
// the REF-weighted excess sums by soft membership group.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/phi_sums.h"

namespace raravuzi {

namespace {

// Build-order checks first, then the arguments, so that a store missing an
// index says so whatever else is wrong with the call.
void check_hac(const Dataset& d, HacType hac_type, double bandwidth) {
  if (uses_knn_lists(hac_type) && d.k == 0) throw std::logic_error("call build_knn first");
  d.check_hac_grid();
  if (context_only(hac_type) && d.in_context.empty())
    throw std::logic_error("call build_context first");
  // A store with no images has no context densities to build, so it passes even when context_count
  // is empty.
  if (uses_context_density(hac_type) && d.context_count.empty() && d.n_images() > 0)
    throw std::logic_error("call build_context after build_radius_index");
  // An infinite bandwidth would make the bin reach overflow, 0 divides 0 by 0.
  if (!(bandwidth > 0) || !std::isfinite(bandwidth))
    throw std::invalid_argument("bandwidth must be positive and finite");
}

PhiRule hac_rule(int from, bool same, HacType hac_type) {
  // Maps the HAC code onto the phi rule. Indicator phi is used only for radius_any, and a self
  // term delta of 1 only for context-density codes whose REF and target are the same type. Every
  // code not named in the switch reaches by radius count.
  PhiRule r;
  r.from = from;
  r.same = same;
  r.context_only = context_only(hac_type);
  r.indicator = hac_type == HacType::radius_any;
  r.delta = (uses_context_density(hac_type) && same) ? 1 : 0;
  switch (hac_type) {
    case HacType::context_density: r.reach = PhiReach::context_density; break;
    case HacType::context_knn:
    case HacType::knn_count: r.reach = PhiReach::focal_lists; break;
    case HacType::own_knn_any: r.reach = PhiReach::own_list; break;
    default: r.reach = PhiReach::radius_count; break;
  }
  return r;
}

// phi of the image's eligible cells by bin position (local, 0 for the cells
// that are not eligible, which the kernel then skips), and their sums.
struct EligiblePhi {
  std::vector<double> phi;
  std::vector<unsigned char> eligible;
  double d = 0, sum = 0, sum_sq = 0;
};

void phi_by_position(const Dataset& d, int m, const PhiScratch& s, EligiblePhi& out) {
  const std::size_t first = static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m)]);
  const std::size_t c = s.phi.size();
  out.phi.assign(c, 0.0);
  out.eligible.assign(c, 0);
  out.d = out.sum = out.sum_sq = 0;
  for (std::size_t p = 0; p < c; ++p) {
    // s.phi is indexed by position when by_position is set, and otherwise by local row. In that
    // case sorted_index gives the global row of each sorted position, and subtracting the image's
    // first row makes it local. Either way, out ends up holding phi in the grid order that
    // kernel_pairs walks.
    const std::size_t slot =
        s.by_position ? p : static_cast<std::size_t>(d.sorted_index[first + p]) - first;
    // Ineligible positions keep phi 0, so kernel_pairs skips them as if absent.
    if (!s.eligible[slot]) continue;
    const double v = s.phi[slot];
    out.phi[p] = v;
    out.eligible[p] = 1;
    out.d += 1;
    out.sum += v;
    out.sum_sq += v * v;
  }
}

// phi of image m for the HAC reduction; false when the image has no focal
// cell or fewer than 3 eligible cells, which keep their initial record.
bool hac_image(const Dataset& d, int m, const PhiRule& rule, PhiScratch& s, EligiblePhi& e) {
  const std::size_t mt = static_cast<std::size_t>(m) * static_cast<std::size_t>(d.n_types) +
                         static_cast<std::size_t>(rule.from);
  // Equal starts for this (image, from) group and the next mean the image has no cell of type
  // from.
  if (d.type_start[mt] == d.type_start[mt + 1]) return false;
  build_phi(d, m, rule, s);
  phi_by_position(d, m, s, e);
  // e is filled even when this returns false; callers then skip the image.
  return e.d >= 3;
}

// For every position k of image m with phi[k] != 0 (NaN included): pair(k, l,
// K, phi_l) for each position l with phi[l] != 0 within the bandwidth, K the
// Bartlett weight (k itself among them with K = 1), then done(k, phi_k).
// Positions are local to the image.
template <class Pair, class Done>
void kernel_pairs(const Dataset& d, int m, double bandwidth, const double* phi, Pair&& pair,
                  Done&& done) {
  const Dataset::Grid& g = d.grids[static_cast<std::size_t>(m)];
  const int first = d.image_offsets[static_cast<std::size_t>(m)];
  const int last = d.image_offsets[static_cast<std::size_t>(m) + 1];
  // Clamped to the grid, so a huge bandwidth visits every bin once.
  const double reach = std::min(std::ceil(bandwidth / g.cell),
                                static_cast<double>(std::max(g.nx, g.ny)));
  // h is the reach in bins. A bandwidth of 25 on bins of width 10 gives 3, so bins gx - 3 to gx +
  // 3 and gy - 3 to gy + 3 are searched.
  const std::int64_t h = static_cast<std::int64_t>(reach);
  const int* bins = d.bin_start.data() + g.first_bin;
  const double* sx = d.sorted_x.data() + first;
  const double* sy = d.sorted_y.data() + first;
  const double bw2 = bandwidth * bandwidth;
  for (int k = 0; k < last - first; ++k) {
    const double phi_k = phi[k];
    // Skipping zeros is exact for every sum built from these pairs, since each term carries a phi
    // factor from both cells. NaN is not equal to 0 and so is kept.
    if (phi_k == 0) continue;
    const double px = sx[k], py = sy[k];
    const std::int64_t gx = grid_bin_coordinate(px - g.x0, g.cell, g.nx);
    const std::int64_t gy = grid_bin_coordinate(py - g.y0, g.cell, g.ny);
    const std::int64_t x_lo = std::max<std::int64_t>(0, gx - h);
    const std::int64_t x_hi = std::min<std::int64_t>(g.nx - 1, gx + h);
    const std::int64_t y_lo = std::max<std::int64_t>(0, gy - h);
    const std::int64_t y_hi = std::min<std::int64_t>(g.ny - 1, gy + h);
    for (std::int64_t by = y_lo; by <= y_hi; ++by) {
      const std::int64_t row = by * g.nx;
      // The bins of one grid row are contiguous in bin_start, so columns x_lo to x_hi of row by
      // form the single position range bins[row + x_lo] to bins[row + x_hi + 1].
      const int hi = bins[row + x_hi + 1] - first;
      for (int l = bins[row + x_lo] - first; l < hi; ++l) {
        const double dx = sx[l] - px, dy = sy[l] - py;
        const double d2 = dx * dx + dy * dy;
        // Pairs beyond the bandwidth are dropped; a pair at exactly the bandwidth is kept with
        // weight 0.
        if (!(d2 <= bw2)) continue;
        const double phi_l = phi[l];
        if (phi_l == 0) continue;
        // The Bartlett weight falls linearly from 1 at distance 0: distance 5 at bandwidth 20
        // gives 0.75. k meets itself with K = 1.
        pair(k, l, 1.0 - std::sqrt(d2) / bandwidth, phi_l);
      }
    }
    // done runs after all of k's pairs, which lets callers fold their per-k partial sums and then
    // reset them.
    done(k, phi_k);
  }
}

double null_term(double d, double sum_sq, double Q, double V, double S) {
  // When S is not positive the V / S correction is dropped. With d = 4, sum_sq = 10, Q = 8, V = 6
  // and S = 3, the result is 4 / 3 * (10 - 2 - 2) = 8.
  const double core = S > 0 ? sum_sq - Q / d - V / S : sum_sq - Q / d;
  return d / (d - 1) * core;
}

}  // namespace

void Dataset::check_hac_grid() const {
  // A store with no images needs no grid.
  if (grids.empty() && n_images() > 0)
    throw std::logic_error("call build_radius_index first (the HAC bandwidth uses it)");
}

std::vector<double> Dataset::hac_phi_sums(int from, int to, HacType hac_type,
                                          double bandwidth) const {
  check_hac(*this, hac_type, bandwidth);
  check_type_code(from, n_types, "from");
  check_type_code(to, n_types, "to");
  // same is set when the target is the REF type, the only case in which the rule's self term can
  // be 1.
  const PhiRule rule = hac_rule(from, from == to, hac_type);
  // Images that hac_image skips keep an all-zero record.
  std::vector<double> out(4 * static_cast<std::size_t>(n_images()), 0.0);
  PhiScratch s;
  EligiblePhi e;
  std::vector<double> u, c;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    if (!hac_image(*this, m, rule, s, e)) continue;
    const int first = image_offsets[m];
    const std::size_t cells = e.phi.size();
    double sum_y = 0, sum_y_phi = 0;
    for (std::size_t p = 0; p < cells; ++p) {
      // sum_y and sum_y_phi run over eligible target cells only, giving the least-squares line of
      // the target indicator on phi.
      if (!e.eligible[p] || sorted_type[first + p] != to) continue;
      sum_y += 1;
      sum_y_phi += e.phi[p];
    }
    const double S = e.sum_sq - e.sum * e.sum / e.d;
    const double mean = e.sum / e.d;
    // Slope of the fit, 0 when phi has no spread. Phi values 1, 2, 3, 4 with targets at 3 and 4
    // give S = 5, beta = (7 - 5) / 5 = 0.4 and alpha = (2 - 4) / 4 = -0.5.
    const double beta = S > 0 ? (sum_y_phi - e.sum * sum_y / e.d) / S : 0.0;
    const double alpha = (sum_y - beta * e.sum) / e.d;
    u.assign(cells, 0.0);
    c.assign(cells, 0.0);
    // Residuals u and centred phi c are filled for every position. Ineligible ones are never read,
    // because their phi is 0.
    for (std::size_t p = 0; p < cells; ++p) {
      const double y_p = sorted_type[first + p] == to ? 1.0 : 0.0;
      u[p] = y_p - alpha - beta * e.phi[p];
      c[p] = e.phi[p] - mean;
    }
    double H = 0, Q = 0, V = 0;
    double s1 = 0, su = 0, sc = 0;
    // For each k, s1, su and sc sum K * phi_l over its pairs, the last two also times u_l and c_l.
    // done multiplies them by phi_k (and by u_k or c_k), so H becomes the kernel-weighted sum of
    // phi_k u_k phi_l u_l over all pairs.
    kernel_pairs(
        *this, m, bandwidth, e.phi.data(),
        [&](int, int l, double K, double phi_l) {
          const double kp = K * phi_l;
          s1 += kp;
          su += kp * u[static_cast<std::size_t>(l)];
          sc += kp * c[static_cast<std::size_t>(l)];
        },
        [&](int k, double phi_k) {
          H += phi_k * u[static_cast<std::size_t>(k)] * su;
          Q += phi_k * s1;
          V += phi_k * c[static_cast<std::size_t>(k)] * sc;
          // Reset after each k because the partial sums are shared across the whole loop.
          s1 = su = sc = 0;
        });
    double* rec = out.data() + 4 * static_cast<std::size_t>(m);
    // The record holds H, the sum of phi, the eligible count d, and the null term.
    rec[0] = H;
    rec[1] = e.sum;
    rec[2] = e.d;
    rec[3] = null_term(e.d, e.sum_sq, Q, V, S);
  }
  return out;
}

void Dataset::check_hac_phi_sums_ref(int ref, HacType hac_type, double bandwidth) const {
  check_hac(*this, hac_type, bandwidth);
  check_type_code(ref, n_types, "ref");
}

std::vector<double> Dataset::hac_phi_sums_ref(int ref, HacType hac_type, double bandwidth) const {
  check_hac_phi_sums_ref(ref, hac_type, bandwidth);
  // Every other type is a target, so the REF cells are never eligible and
  // the densities have no self term.
  const PhiRule rule = hac_rule(ref, false, hac_type);
  const std::size_t T = static_cast<std::size_t>(n_types);
  const std::size_t L = T + 3;
  const int B = n_images();
  std::vector<double> out(L * static_cast<std::size_t>(B), 0.0);
  PhiScratch s;
  EligiblePhi e;
  // Per target type: eligible cells, their phi, and the kernel sums of the
  // pairs whose first cell is of that type.
  std::vector<double> n_t(T), A(T), R(T), P(T), W(T);
  for (int m = 0; m < B; ++m) {
    double* rec = out.data() + L * static_cast<std::size_t>(m);
    // Type slots start as NaN, and only the targets of images that pass hac_image get a value. The
    // last three fields of a skipped image stay 0.
    std::fill(rec, rec + T, std::numeric_limits<double>::quiet_NaN());
    if (!hac_image(*this, m, rule, s, e)) continue;
    const int first = image_offsets[m];
    const int* st = sorted_type.data() + first;
    std::fill(n_t.begin(), n_t.end(), 0.0);
    std::fill(A.begin(), A.end(), 0.0);
    std::fill(R.begin(), R.end(), 0.0);
    std::fill(P.begin(), P.end(), 0.0);
    std::fill(W.begin(), W.end(), 0.0);
    for (std::size_t p = 0; p < e.phi.size(); ++p) {
      if (!e.eligible[p]) continue;
      // Per type: the count of eligible cells and their phi sum, the inputs of each target's
      // regression.
      n_t[static_cast<std::size_t>(st[p])] += 1;
      A[static_cast<std::size_t>(st[p])] += e.phi[p];
    }
    double Q = 0, G = 0, F = 0;
    double s1 = 0, s2 = 0, same = 0;
    kernel_pairs(
        *this, m, bandwidth, e.phi.data(),
        [&](int k, int l, double K, double phi_l) {
          const double kp = K * phi_l;
          s1 += kp;
          s2 += kp * phi_l;
          // same adds only pairs of cells of one type, feeding R, the pairs in which both cells
          // are of type t.
          if (st[l] == st[k]) same += kp;
        },
        [&](int k, double phi_k) {
          const std::size_t t = static_cast<std::size_t>(st[k]);
          // P[t] sums K phi_k phi_l over pairs whose first cell k is of type t; W[t] is the same
          // sum times phi_l; R[t] counts only pairs where both cells are of type t. Q, G and F
          // total K phi_k phi_l, K phi_k phi_l^2 and K phi_k^2 phi_l^2 over all pairs.
          P[t] += phi_k * s1;
          W[t] += phi_k * s2;
          R[t] += phi_k * same;
          Q += phi_k * s1;
          G += phi_k * s2;
          F += phi_k * phi_k * s2;
          s1 = s2 = same = 0;
        });
    const double S = e.sum_sq - e.sum * e.sum / e.d;
    const double mean = e.sum / e.d;
    for (std::size_t t = 0; t < T; ++t) {
      // The REF type and, for context-only codes, types outside the context set stay NaN.
      if (static_cast<int>(t) == ref || (rule.context_only && !in_context[t])) continue;
      const double beta = S > 0 ? (A[t] - e.sum * n_t[t] / e.d) / S : 0.0;
      const double alpha = (n_t[t] - beta * e.sum) / e.d;
      // Expands H for this target without a second kernel pass. With u = y - alpha - beta * phi
      // and K symmetric, the sum of K phi_k phi_l u_k u_l is alpha^2 Q + R - 2 alpha P - 2 beta W
      // + 2 alpha beta G + beta^2 F.
      rec[t] = alpha * alpha * Q + R[t] - 2 * (alpha * P[t] + beta * W[t]) +
               2 * alpha * beta * G + beta * beta * F;
    }
    rec[T] = e.sum;
    rec[T + 1] = e.d;
    // V, the kernel sum of centred phi, is expanded the same way: F - 2 * mean * G + mean^2 * Q.
    rec[T + 2] = null_term(e.d, e.sum_sq, Q, F - 2 * mean * G + mean * mean * Q, S);
  }
  return out;
}

std::vector<double> Dataset::weighted_excess_sums(const std::vector<double>& ref_weights,
                                                  const std::vector<int>& membership_start,
                                                  const std::vector<int>& membership_group,
                                                  const std::vector<double>& membership_weight,
                                                  int n_groups, bool any) const {
  // The neighbour walk below uses the radius grid; a store with no images needs none.
  if (grids.empty() && n_images() > 0) throw std::logic_error("call build_radius_index first");
  const std::size_t n = x.size();
  // membership_start is an offset array of n + 1 entries, and its last entry must equal the number
  // of membership rows.
  if (ref_weights.size() != n || membership_start.size() != n + 1 ||
      membership_group.size() != membership_weight.size() ||
      membership_start.back() < 0 ||
      static_cast<std::size_t>(membership_start.back()) != membership_group.size())
    throw std::invalid_argument(
        "weighted_excess_sums: one REF weight and one membership row per cell");
  if (n_groups < 0) throw std::invalid_argument("n_groups must not be negative");
  if (membership_start[0] != 0)
    throw std::invalid_argument("membership_start must start at 0");
  for (std::size_t j = 0; j < n; ++j)
    if (membership_start[j + 1] < membership_start[j])
      throw std::invalid_argument("membership_start must not decrease (at cell " +
                                  std::to_string(j + 1) + ")");
  for (std::size_t r = 0; r < membership_group.size(); ++r)
    if (membership_group[r] < 0 || membership_group[r] >= n_groups)
      throw std::invalid_argument("membership_group must hold codes 1 to n_groups (row " +
                                  std::to_string(r + 1) + ")");

  // Each image's record holds the sum of mj, the sum of mj^2 and the count of counted cells, then
  // four fields per group.
  const std::size_t L = 3 + 4 * static_cast<std::size_t>(n_groups);
  const int B = n_images();
  std::vector<double> out(L * static_cast<std::size_t>(B), 0.0);
  const double* rho = ref_weights.data();
  for (int m = 0; m < B; ++m) {
    double* rec = out.data() + L * static_cast<std::size_t>(m);
    for (int j = image_offsets[m]; j < image_offsets[m + 1]; ++j) {
      // Over the radius neighbours with positive REF weight, sum adds the weights and none
      // multiplies by 1 - w. Weights 0.5 and 0.2 give sum 0.7 and any 1 - 0.5 * 0.8 = 0.6.
      double sum = 0, none = 1;
      for_each_radius_neighbour_of_row(*this, m, j, [&](std::size_t p, double) {
        // p is a sorted position; sorted_index turns it into the row that indexes the weights.
        const double w = rho[sorted_index[p]];
        // Zero, negative and NaN weights add nothing.
        if (!(w > 0)) return;
        sum += w;
        none *= 1 - w;
      });
      const double mj = any ? 1 - none : sum;
      // Only cells with a REF weight below 1 count toward the mj sums; a NaN weight fails the test
      // and is not counted.
      const bool counted = rho[j] < 1;
      if (counted) {
        rec[0] += mj;
        rec[1] += mj * mj;
        rec[2] += 1;
      }
      for (int r = membership_start[static_cast<std::size_t>(j)];
           r < membership_start[static_cast<std::size_t>(j) + 1]; ++r) {
        double* g = rec + 3 + 4 * static_cast<std::size_t>(membership_group[static_cast<std::size_t>(r)]);
        const double w = membership_weight[static_cast<std::size_t>(r)];
        if (counted) {
          g[0] += mj * w;
          g[1] += w;
          g[2] += w * w;
        }
        // g[0] to g[2] take counted cells only, while g[3] adds the membership weight of every
        // cell.
        g[3] += w;
      }
    }
  }
  return out;
}

}  // namespace raravuzi
