// The phi builder shared by the context, weighted and HAC sums.
#include "index/phi_sums.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace raravuzi {

void fill_density_inv(const Dataset& d, int m, const unsigned char* eligible, int delta,
                      std::vector<double>& inv) {
  const std::size_t first = static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m)]);
  const std::size_t c =
      static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m) + 1]) - first;
  inv.resize(c);
  for (std::size_t q = 0; q < c; ++q) {
    const std::size_t row = static_cast<std::size_t>(d.sorted_index[first + q]);
    inv[q] = eligible[q] ? inverse_density(d.context_count[row] - delta, d.context_area[row]) : -1.0;
  }
}

namespace {

// The focal walk of the radius reaches, in bin order.
void reach_within(const Dataset& d, int m, const PhiRule& rule, PhiScratch& s) {
  const std::size_t first = static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m)]);
  const bool density = rule.reach == PhiReach::context_density;
  const double C = kSumsPi * d.radius * d.radius;
  double* phi = s.phi.data();
  const int* st = d.sorted_type.data() + first;
  for (std::size_t f = 0; f < s.phi.size(); ++f) {
    if (st[f] != rule.from) continue;
    double scale = 1;
    if (density) {
      const std::size_t row = static_cast<std::size_t>(d.sorted_index[first + f]);
      const double lambda = context_density(d, row, rule.delta);
      if (!(lambda > 0)) continue;
      scale = lambda * (C / d.context_area[row]);
    }
    auto reach = [&](auto add) {
      for_each_reached(d, m, f, s.inv.data(), [&](std::size_t q, double w) { phi[q] += add(w); });
    };
    // Unreached cells (w = -1) add 0, with no branch in the hot loop. An
    // infinite scale (a context area of 0) would make that 0 a NaN, so such
    // a focal cell clamps the product instead (scale > 0; inf * 0 stays NaN).
    if (scale < std::numeric_limits<double>::infinity())
      reach([scale](double w) { return scale * std::max(w, 0.0); });
    else
      reach([scale](double w) { return std::max(scale * w, 0.0); });
  }
}

bool eligible_type(const Dataset& d, const PhiRule& rule, int t) {
  return (rule.same || t != rule.from) && (!rule.context_only || d.in_context[static_cast<std::size_t>(t)]);
}

}  // namespace

void build_phi(const Dataset& d, int m, const PhiRule& rule, PhiScratch& s) {
  const int first = d.image_offsets[static_cast<std::size_t>(m)];
  const int last = d.image_offsets[static_cast<std::size_t>(m) + 1];
  const std::size_t c = static_cast<std::size_t>(last - first);
  const bool radius = rule.reach == PhiReach::context_density || rule.reach == PhiReach::radius_count;
  s.by_position = radius;
  s.phi.assign(c, 0.0);
  s.eligible.resize(c);
  const std::size_t k = static_cast<std::size_t>(d.k);
  if (radius) {
    // Eligibility and what a reach adds, in one pass in bin order. Every
    // array through a local pointer: the byte stores may alias anything, and
    // the compiler would reload each vector's data on every cell.
    const int* st = d.sorted_type.data() + first;
    const int* row = d.sorted_index.data() + first;
    const unsigned char* ctx = d.in_context.data();
    const int* count = d.context_count.data();
    const double* area = d.context_area.data();
    const bool density = rule.reach == PhiReach::context_density;
    const bool same = rule.same, context_only = rule.context_only;
    const int from = rule.from, delta = rule.delta;
    s.inv.resize(c);
    unsigned char* el = s.eligible.data();
    double* inv = s.inv.data();
    for (std::size_t q = 0; q < c; ++q) {
      // The context fields are read in row order scattered over the image;
      // asking for them ahead hides most of the wait.
      if (density && q + 16 < c) {
        __builtin_prefetch(count + row[q + 16]);
        __builtin_prefetch(area + row[q + 16]);
      }
      const int t = st[q];
      const bool e = (same || t != from) && (!context_only || ctx[t]);
      el[q] = e;
      double w = e ? 1.0 : -1.0;
      if (e && density) w = inverse_density(count[row[q]] - delta, area[row[q]]);
      inv[q] = w;
    }
    reach_within(d, m, rule, s);
  } else {
    for (std::size_t q = 0; q < c; ++q)
      s.eligible[q] = eligible_type(d, rule, d.type[static_cast<std::size_t>(first) + q]);
  }
  const unsigned char* eligible = s.eligible.data();
  switch (rule.reach) {
    case PhiReach::context_density:
    case PhiReach::radius_count:
      break;
    case PhiReach::focal_lists: {
      const std::size_t T = static_cast<std::size_t>(d.n_types);
      const std::size_t mt = static_cast<std::size_t>(m) * T + static_cast<std::size_t>(rule.from);
      for (int q = d.type_start[mt]; q < d.type_start[mt + 1]; ++q) {
        const int f = d.order[static_cast<std::size_t>(q)];
        const int* list = d.knn.data() + static_cast<std::size_t>(f) * k;
        for (std::size_t a = 0; a < k; ++a) {
          const int j = list[a];
          if (j >= 0 && j != f && eligible[j - first]) s.phi[static_cast<std::size_t>(j - first)] += 1;
        }
      }
      break;
    }
    case PhiReach::own_list:
      for (int j = first; j < last; ++j) {
        if (!eligible[j - first]) continue;
        const int* list = d.knn.data() + static_cast<std::size_t>(j) * k;
        for (std::size_t a = 0; a < k; ++a) {
          const int l = list[a];
          if (l >= 0 && l != j && d.type[static_cast<std::size_t>(l)] == rule.from) {
            s.phi[static_cast<std::size_t>(j - first)] = 1;
            break;
          }
        }
      }
      break;
  }
  if (rule.indicator)
    for (double& v : s.phi) v = v > 0 ? 1.0 : 0.0;
}

}  // namespace raravuzi
