// Per-image context (plexar) sums, their soft-membership form, and the sums of
// the context, k-NN and inverse-intensity forms of phi.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "index/phi_sums.h"

namespace raravuzi {

namespace {

void require_radius_index(const Dataset& d) {
  if (d.grids.empty() && d.n_images() > 0) throw std::logic_error("call build_radius_index first");
}

void require_context_counts(const Dataset& d) {
  if (d.context_count.empty() && d.n_images() > 0)
    throw std::logic_error("call build_context after build_radius_index");
}

void require_context_set(const Dataset& d) {
  if (d.in_context.empty()) throw std::logic_error("call build_context first");
}

// A ratio above 100 is capped, an infinite one too; NaN (a window of zero
// area) passes through.
double capped_edge_factor(double ratio) { return ratio > 100.0 ? 100.0 : ratio; }

std::size_t record_count(const Dataset& d) { return static_cast<std::size_t>(d.n_images()); }

}  // namespace

namespace {

// Scratch of plexar_sums, sized per image and reused across images.
struct PlexarScratch {
  std::vector<double> phi, inv;  // by local bin position
  std::vector<int> focal;        // local positions of the focal cells, ascending
};

// v when keep, else +0, without a branch.
inline double masked(bool keep, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= -static_cast<std::uint64_t>(keep);
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The seven sums of image m into rec. One pass in bin order sets up 1 / lambda
// of every eligible cell (-1 for none), clears phi, counts the context cells
// and lists the focal cells; the focal walk then reaches phi and counts the
// pairs; one last pass reduces phi over the eligible cells. Eligibility is a
// per-type table, so no per-cell flag is stored.
void plexar_image(const Dataset& d, int m, int from, int to, PlexarScratch& s, double* rec) {
  const std::size_t first = static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m)]);
  const std::size_t c =
      static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m) + 1]) - first;
  const bool same = from == to;
  const int delta = same ? 1 : 0;
  // Every array through a local pointer: stores through one may alias the
  // others' vector headers, and the compiler would reload them on every cell.
  const int* st = d.sorted_type.data() + first;
  const int* row = d.sorted_index.data() + first;
  const unsigned char* ctx = d.in_context.data();
  const int* count = d.context_count.data();
  const double* area = d.context_area.data();
  std::vector<unsigned char> eligible_type(static_cast<std::size_t>(d.n_types));
  for (int t = 0; t < d.n_types; ++t)
    eligible_type[static_cast<std::size_t>(t)] = ctx[t] && (same || t != from);
  const unsigned char* el = eligible_type.data();

  s.phi.resize(c);
  s.inv.resize(c);
  s.focal.clear();
  double* phi = s.phi.data();
  double* inv = s.inv.data();
  double context = 0;
  for (std::size_t q = 0; q < c; ++q) {
    // The context fields are read in row order scattered over the image;
    // asking for them ahead hides most of the wait.
    if (q + 16 < c) {
      __builtin_prefetch(count + row[q + 16]);
      __builtin_prefetch(area + row[q + 16]);
    }
    const int t = st[q];
    context += ctx[t];
    phi[q] = 0;
    inv[q] = el[t] ? inverse_density(count[row[q]] - delta, area[row[q]]) : -1.0;
    if (t == from) s.focal.push_back(static_cast<int>(q));
  }

  const double C = kSumsPi * d.radius * d.radius;
  double lambda_sum = 0;
  std::int64_t pairs = 0;
  for (const int f : s.focal) {
    const std::size_t r = static_cast<std::size_t>(row[f]);
    const double lambda = context_density(d, r, delta);
    if (!(lambda > 0)) continue;
    lambda_sum += lambda;
    const double scale = lambda * (C / area[r]);
    // scale * max(w, 0) for a reached cell, +0 for any other, by a bit mask
    // rather than a branch: the distance test is too unpredictable to branch
    // on. For a reached cell w >= 0, so an infinite scale (a context area of
    // 0) still gives inf * 0 = NaN there and 0 elsewhere.
    for_each_candidate_reached(d, m, static_cast<std::size_t>(f), inv,
                               [&](std::size_t q, bool reached, double w) {
                                 phi[q] += masked(reached, scale * w);
                                 pairs += reached & (st[q] == to);
                               });
  }

  double to_sum = 0, sum = 0, sum_sq = 0, eligible = 0;
  for (std::size_t q = 0; q < c; ++q) {
    if (!el[st[q]]) continue;
    const double a = phi[q];
    if (st[q] == to) to_sum += a;
    sum += a;
    sum_sq += a * a;
    eligible += 1;
  }
  rec[0] = to_sum;
  rec[1] = sum;
  rec[2] = sum_sq;
  rec[3] = eligible;
  rec[4] = lambda_sum;
  rec[5] = static_cast<double>(pairs);
  rec[6] = context;
}

}  // namespace

std::vector<double> Dataset::plexar_sums(int from, int to) const {
  require_radius_index(*this);
  if (in_context.empty()) throw std::logic_error("call build_context after build_radius_index");
  require_context_counts(*this);
  check_type_code(from, n_types, "from");
  check_type_code(to, n_types, "to");
  if (!in_context[static_cast<std::size_t>(to)])
    throw std::invalid_argument("Plexar: the TARGET cell type must belong to the context");

  std::vector<double> out(7 * record_count(*this), 0.0);
  PlexarScratch s;
  const int B = n_images();
  for (int m = 0; m < B; ++m) plexar_image(*this, m, from, to, s, out.data() + 7 * static_cast<std::size_t>(m));
  return out;
}

std::vector<double> Dataset::plexar_sums_weighted(const std::vector<double>& ref_weights,
                                                  const std::vector<double>& target_weights,
                                                  bool same_type) const {
  require_radius_index(*this);
  if (in_context.empty()) throw std::logic_error("call build_context after build_radius_index");
  require_context_counts(*this);
  if (ref_weights.size() != x.size() || target_weights.size() != ref_weights.size())
    throw std::invalid_argument("Plexar: one REF and one TARGET weight per cell");

  const int delta = same_type ? 1 : 0;
  const double C = kSumsPi * radius * radius;
  const double* rho = ref_weights.data();
  const double* tau = target_weights.data();
  std::vector<double> out(10 * record_count(*this), 0.0);
  std::vector<double> a, inv;
  std::vector<unsigned char> eligible;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    double* rec = out.data() + 10 * static_cast<std::size_t>(m);
    const std::size_t first = static_cast<std::size_t>(image_offsets[m]);
    const std::size_t c = static_cast<std::size_t>(image_offsets[m + 1]) - first;
    const int* st = sorted_type.data() + first;
    const int* row = sorted_index.data() + first;
    a.assign(c, 0.0);
    eligible.resize(c);
    for (std::size_t q = 0; q < c; ++q)
      eligible[q] = in_context[static_cast<std::size_t>(st[q])] && (same_type || rho[row[q]] < 1);
    fill_density_inv(*this, m, eligible.data(), delta, inv);
    // Focal cells in bin order.
    for (std::size_t f = 0; f < c; ++f) {
      const double rf = rho[row[f]];
      if (!(rf > 0)) continue;
      const double lambda = context_density(*this, static_cast<std::size_t>(row[f]), delta);
      if (!(lambda > 0)) continue;
      rec[4] += rf * lambda;
      const double scale = lambda * (C / context_area[static_cast<std::size_t>(row[f])]);
      for_each_reached(*this, m, f, inv.data(), [&](std::size_t q, double w) {
        if (w < 0) return;
        a[q] += (scale * w) * rf;
        rec[5] += tau[row[q]] * rf;
      });
    }
    for (std::size_t q = 0; q < c; ++q) {
      const double tq = tau[row[q]];
      rec[9] += tq;
      if (in_context[static_cast<std::size_t>(st[q])]) rec[6] += 1;
      if (!eligible[q]) continue;
      rec[0] += tq * a[q];
      rec[1] += a[q];
      rec[2] += a[q] * a[q];
      rec[3] += 1;
      rec[7] += tq;
      rec[8] += tq * tq;
    }
  }
  return out;
}

std::vector<double> Dataset::weighted_phi_sums(int from, int to, PhiType phi_type,
                                               bool edge) const {
  if (phi_type == PhiType::context_knn) {
    if (k == 0) throw std::logic_error("call build_knn first");
    require_context_set(*this);
  } else if (phi_type == PhiType::context_density) {
    require_radius_index(*this);
    require_context_set(*this);
    require_context_counts(*this);
  } else {
    require_radius_index(*this);
    if (inverse_intensity.empty() && n_images() > 0)
      throw std::logic_error("call build_intensity first");
  }
  check_type_code(from, n_types, "from");
  check_type_code(to, n_types, "to");

  const bool same = from == to;
  const PhiReach reach =
      phi_type == PhiType::context_density ? PhiReach::context_density : PhiReach::focal_lists;
  const PhiRule rule{from, same, true, reach, false, same ? 1 : 0};
  const std::size_t T = static_cast<std::size_t>(n_types);
  std::vector<double> out(3 * record_count(*this), 0.0);
  PhiScratch s;
  std::vector<double> s0, s1, s2;  // overlap scratch, reused for every pair of the call
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    const std::size_t mt = static_cast<std::size_t>(m) * T;
    const int lo = type_start[mt + static_cast<std::size_t>(from)];
    const int hi = type_start[mt + static_cast<std::size_t>(from) + 1];
    if (lo == hi) continue;
    const int first = image_offsets[m], last = image_offsets[m + 1];
    if (phi_type == PhiType::inverse_intensity) {
      s.by_position = false;
      s.phi.assign(static_cast<std::size_t>(last - first), 0.0);
      s.eligible.assign(static_cast<std::size_t>(last - first), 0);
      for (int j = first; j < last; ++j)
        s.eligible[static_cast<std::size_t>(j - first)] = type[static_cast<std::size_t>(j)] == to;
      const WindowGeometry& win = windows[static_cast<std::size_t>(m)];
      for (int q = lo; q < hi; ++q) {
        const int f = order[static_cast<std::size_t>(q)];
        const double xf = x[static_cast<std::size_t>(f)], yf = y[static_cast<std::size_t>(f)];
        const double wf = inverse_intensity[static_cast<std::size_t>(f)];
        for_each_radius_neighbour_of_type(
            grids[static_cast<std::size_t>(m)], bin_start.data(), sorted_x.data(), sorted_y.data(),
            sorted_type.data(), to, radius, xf, yf, [&](std::size_t p, double) {
              const int j = sorted_index[p];
              if (j == f) return;
              double e = 1;
              if (edge)
                e = capped_edge_factor(
                    win.area / win.translated_overlap_area(sorted_x[p] - xf, sorted_y[p] - yf, s0, s1, s2));
              s.phi[static_cast<std::size_t>(j - first)] +=
                  (e * wf) * inverse_intensity[static_cast<std::size_t>(j)];
            });
      }
    } else {
      build_phi(*this, m, rule, s);
    }
    double* rec = out.data() + 3 * static_cast<std::size_t>(m);
    for (std::size_t local = 0; local < s.phi.size(); ++local) {
      if (!s.eligible[local]) continue;
      rec[0] += s.phi[local];
      rec[1] += s.phi[local] * s.phi[local];
      rec[2] += 1;
    }
  }
  return out;
}

}  // namespace raravuzi
