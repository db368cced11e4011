// Per-image context (plexar) sums, their soft-membership form, and the sums of
// the context, k-NN and inverse-intensity forms of phi.
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "phi_sums.h"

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

std::vector<double> Dataset::plexar_sums(int from, int to) const {
  require_radius_index(*this);
  if (in_context.empty()) throw std::logic_error("call build_context after build_radius_index");
  require_context_counts(*this);
  check_type_code(from, n_types, "from");
  check_type_code(to, n_types, "to");
  if (!in_context[static_cast<std::size_t>(to)])
    throw std::invalid_argument("Plexar: the TARGET cell type must belong to the context");

  const bool same = from == to;
  const PhiRule rule{from, same, true, PhiReach::context_density, false, same ? 1 : 0};
  std::vector<double> out(7 * record_count(*this), 0.0);
  PhiScratch s;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    double* rec = out.data() + 7 * static_cast<std::size_t>(m);
    build_phi(*this, m, rule, s, to, &rec[4], &rec[5]);
    const int* st = sorted_type.data() + image_offsets[m];
    const unsigned char* ctx = in_context.data();
    double to_sum = 0, sum = 0, sum_sq = 0, eligible = 0, context = 0;
    for (std::size_t q = 0; q < s.phi.size(); ++q) {
      context += ctx[st[q]];
      if (!s.eligible[q]) continue;
      const double a = s.phi[q];
      if (st[q] == to) to_sum += a;
      sum += a;
      sum_sq += a * a;
      eligible += 1;
    }
    rec[0] = to_sum;
    rec[1] = sum;
    rec[2] = sum_sq;
    rec[3] = eligible;
    rec[6] = context;
  }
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

std::vector<double> Dataset::weighted_phi_sums(int from, int to, int phi_type, bool edge) const {
  if (phi_type < 0 || phi_type > 2) throw std::invalid_argument("phi_type must be 0, 1 or 2");
  if (phi_type == 1) {
    if (k == 0) throw std::logic_error("call build_knn first");
    require_context_set(*this);
  } else if (phi_type == 0) {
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
  const PhiRule rule{from, same, true,
                     phi_type == 0 ? PhiReach::context_density : PhiReach::focal_lists, false,
                     same ? 1 : 0};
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
    if (phi_type == 2) {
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
