// The phi builder shared by the context, weighted and HAC sums.
#include "phi_sums.h"

#include <cstddef>
#include <vector>

namespace raravuzi {

void fill_density_inv(const Dataset& d, int m, const unsigned char* eligible, int delta,
                      std::vector<double>& inv) {
  const int s = d.image_offsets[static_cast<std::size_t>(m)];
  const int e = d.image_offsets[static_cast<std::size_t>(m) + 1];
  if (inv.size() < d.x.size()) inv.resize(d.x.size());
  for (int p = s; p < e; ++p) {
    const int j = d.sorted_index[static_cast<std::size_t>(p)];
    double w = -1;
    if (eligible[j - s]) {
      const double lambda = context_density(d, static_cast<std::size_t>(j), delta);
      if (lambda > 0) w = 1.0 / lambda;
    }
    inv[static_cast<std::size_t>(p)] = w;
  }
}

namespace {

// The focal walk of the radius reaches. Counting is a template flag so that
// the plain walk carries no test for it in the inner loop.
template <bool Count>
void reach_within(const Dataset& d, int m, const PhiRule& rule, PhiScratch& s, int count_to,
                  double* focal_density, double* to_pairs) {
  const std::size_t T = static_cast<std::size_t>(d.n_types);
  const int first = d.image_offsets[static_cast<std::size_t>(m)];
  const bool density = rule.reach == PhiReach::context_density;
  const double C = kSumsPi * d.radius * d.radius;
  double* phi = s.phi.data();
  const int* index = d.sorted_index.data();
  const int* st = d.sorted_type.data();
  const int lo = d.type_start[static_cast<std::size_t>(m) * T + static_cast<std::size_t>(rule.from)];
  const int hi = d.type_start[static_cast<std::size_t>(m) * T + static_cast<std::size_t>(rule.from) + 1];
  double lambda_sum = 0, pairs = 0;
  for (int q = lo; q < hi; ++q) {
    const int f = d.order[static_cast<std::size_t>(q)];
    double scale = 1;
    if (density) {
      const double lambda = context_density(d, static_cast<std::size_t>(f), rule.delta);
      if (!(lambda > 0)) continue;
      lambda_sum += lambda;
      scale = lambda * (C / d.context_area[static_cast<std::size_t>(f)]);
    }
    for_each_reached(d, m, f, s.inv.data(), [&](std::size_t p, double w) {
      phi[index[p] - first] += scale * w;
      if (Count && st[p] == count_to) pairs += 1;
    });
  }
  if (Count) {
    *focal_density += lambda_sum;
    *to_pairs += pairs;
  }
}

}  // namespace

void build_phi(const Dataset& d, int m, const PhiRule& rule, PhiScratch& s, int count_to,
               double* focal_density, double* to_pairs) {
  const std::size_t T = static_cast<std::size_t>(d.n_types);
  const int first = d.image_offsets[static_cast<std::size_t>(m)];
  const int last = d.image_offsets[static_cast<std::size_t>(m) + 1];
  const std::size_t c = static_cast<std::size_t>(last - first);
  s.phi.assign(c, 0.0);
  s.eligible.resize(c);
  for (int j = first; j < last; ++j) {
    const int t = d.type[static_cast<std::size_t>(j)];
    s.eligible[static_cast<std::size_t>(j - first)] =
        (rule.same || t != rule.from) && (!rule.context_only || d.in_context[static_cast<std::size_t>(t)]);
  }
  const unsigned char* eligible = s.eligible.data();
  switch (rule.reach) {
    case PhiReach::context_density:
      fill_density_inv(d, m, eligible, rule.delta, s.inv);
      if (count_to >= 0)
        reach_within<true>(d, m, rule, s, count_to, focal_density, to_pairs);
      else
        reach_within<false>(d, m, rule, s, count_to, focal_density, to_pairs);
      break;
    case PhiReach::radius_count:
      if (s.inv.size() < d.x.size()) s.inv.resize(d.x.size());
      for (int p = first; p < last; ++p)
        s.inv[static_cast<std::size_t>(p)] =
            eligible[d.sorted_index[static_cast<std::size_t>(p)] - first] ? 1.0 : -1.0;
      reach_within<false>(d, m, rule, s, count_to, focal_density, to_pairs);
      break;
    case PhiReach::focal_lists: {
      const std::size_t k = static_cast<std::size_t>(d.k);
      const int lo = d.type_start[static_cast<std::size_t>(m) * T + static_cast<std::size_t>(rule.from)];
      const int hi = d.type_start[static_cast<std::size_t>(m) * T + static_cast<std::size_t>(rule.from) + 1];
      for (int q = lo; q < hi; ++q) {
        const int f = d.order[static_cast<std::size_t>(q)];
        const int* list = d.knn.data() + static_cast<std::size_t>(f) * k;
        for (std::size_t a = 0; a < k; ++a) {
          const int j = list[a];
          if (j >= 0 && j != f && eligible[j - first]) s.phi[static_cast<std::size_t>(j - first)] += 1;
        }
      }
      break;
    }
    case PhiReach::own_list: {
      const std::size_t k = static_cast<std::size_t>(d.k);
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
  }
  if (rule.indicator)
    for (double& v : s.phi) v = v > 0 ? 1.0 : 0.0;
}

}  // namespace raravuzi
