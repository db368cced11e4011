// Clustering factors from the store's pair totals and HAC sums.
#include "stats/clustering.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace raravuzi {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every code, length and the store's shape are checked before any value is
// read, so that no pair or image indexes outside its array.
void check_pairs(const Dataset& ds, const std::vector<int>& from, const std::vector<int>& to,
                 const std::vector<double>& counts, int n_types, int n_images) {
  // check_pairs throws std::invalid_argument on the first problem it finds, in this order: unequal
  // from and to lengths, then a counts shape that differs from the store's, then the first bad
  // code in from before any in to, with its position given 1-based.
  if (from.size() != to.size()) throw std::invalid_argument("from and to must have the same length");
  if (n_images != ds.n_images() || n_types != ds.n_types ||
      counts.size() != static_cast<std::size_t>(n_images) * static_cast<std::size_t>(n_types))
    throw std::invalid_argument("counts must be a " + std::to_string(ds.n_images()) + " x " +
                                std::to_string(ds.n_types) +
                                " matrix (the store's images x cell types), not " +
                                std::to_string(n_images) + " x " + std::to_string(n_types));
  for (const auto* codes : {&from, &to})
    for (std::size_t k = 0; k < codes->size(); ++k)
      if ((*codes)[k] < 0 || (*codes)[k] >= n_types)
        throw std::invalid_argument(std::string(codes == &from ? "from" : "to") +
                                    " has a code outside [0, " + std::to_string(n_types) +
                                    ") at position " + std::to_string(k + 1));
}

// The HAC sums of one pair, image by image, whichever query holds them.
struct PairHac {
  // The record for image m starts at rec + m * stride; h, d and D are the offsets, within one
  // record, of the HAC sum, the d value and the D value.
  const double* rec = nullptr;
  std::size_t stride = 0, h = 0, d = 0, D = 0;
};

// Ratios of every pair, B per pair at k * B + m; pair_count(k, m) gives the
// pair count.
template <class PairCount>
std::vector<double> pair_ratios(const Dataset& ds, const std::vector<int>& from,
                                const std::vector<int>& to, const std::vector<double>& counts,
                                int n_types, int n_images, HacType hac_type, double bandwidth,
                                PairCount&& pair_count) {
  const std::size_t T = static_cast<std::size_t>(n_types), B = static_cast<std::size_t>(n_images);
  // Every cell starts as NaN, so a pair and image that is skipped or gives no usable ratio stays
  // NaN, and combine ignores it.
  std::vector<double> ratios(from.size() * B, kNaN);
  // hac_phi_sums_ref of each type as REF, queried once for all its pairs.
  std::vector<std::vector<double>> cache(T);
  std::vector<unsigned char> cached(T, 0);
  // Holds the self pair's sums only for the current iteration; hac.rec points into it, so it must
  // not be reassigned before the image loop ends.
  std::vector<double> self;
  for (std::size_t k = 0; k < from.size(); ++k) {
    const int f = from[k], t = to[k];
    const bool is_self = f == t;
    PairHac hac;
    if (is_self) {
      self = ds.hac_phi_sums(f, f, hac_type, bandwidth);
      // Self-pair records are 4 values wide, with H at 0, d at 2 and D at 3.
      hac = {self.data(), 4, 0, 2, 3};
    } else {
      const std::size_t fs = static_cast<std::size_t>(f);
      if (!cached[fs]) {
        cache[fs] = ds.hac_phi_sums_ref(f, hac_type, bandwidth);
        cached[fs] = 1;
      }
      // Reference records hold one H per type (index t), then d at T + 1 and D at T + 2, so T + 3
      // values per image; cache's outer vector never resizes, so this pointer stays valid across
      // later pairs.
      hac = {cache[fs].data(), T + 3, static_cast<std::size_t>(t), T + 1, T + 2};
    }
    for (std::size_t m = 0; m < B; ++m) {
      const double* r = hac.rec + m * hac.stride;
      const double H = r[hac.h], d = r[hac.d], D = r[hac.D];
      // counts is image-major: image m and type t sit at m * T + t.
      const double N = counts[m * T + static_cast<std::size_t>(t)];
      // A self pair leaves out the focal cell. With N = 10 and d = 50, p is 9 / 49 rather than 10
      // / 50 = 0.2; max keeps the divisor at least 1.
      const double p = is_self ? (N - 1) / std::max(1.0, d - 1) : N / d;
      // A pair counted fewer than 5 times in an image keeps NaN for that image.
      if (pair_count(k, m, is_self) < 5) continue;
      // For example, p = 0.2, D = 100 and H = 32 give 32 / (0.16 * 100) = 2.
      const double ratio = H / (p * (1 - p) * D);
      if (std::isfinite(ratio) && ratio > 0) ratios[k * B + m] = ratio;
    }
  }
  return ratios;
}

std::vector<double> combine(const std::vector<double>& ratios, const std::vector<int>& to,
                            int n_types, int n_images) {
  const std::size_t T = static_cast<std::size_t>(n_types), B = static_cast<std::size_t>(n_images);
  // The result is type-major (type t, image m at t * B + m), unlike counts; 1.0 stays for types
  // that no pair targets and for images where none of their pairs gave a ratio.
  std::vector<double> out(T * B, 1.0);
  std::vector<double> found;
  for (std::size_t t = 0; t < T; ++t) {
    if (std::find(to.begin(), to.end(), static_cast<int>(t)) == to.end()) continue;
    for (std::size_t m = 0; m < B; ++m) {
      found.clear();
      for (std::size_t k = 0; k < to.size(); ++k) {
        const double r = ratios[k * B + m];
        if (static_cast<std::size_t>(to[k]) == t && std::isfinite(r)) found.push_back(r);
      }
      // Median of the finite ratios of the pairs ending in t, floored at 1: ratios 0.8, 1.4 and
      // 2.0 give 1.4, while 0.5 and 0.7 give 0.6, which is raised to 1.
      if (!found.empty()) out[t * B + m] = std::max(1.0, median_of(found));
    }
  }
  return out;
}

}  // namespace

// Sorts the caller's vector in place; an even count averages the two middle values, so {3, 1, 4,
// 2} gives 2.5.
double median_of(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size(), h = n / 2;
  return n % 2 == 1 ? values[h] : (values[h - 1] + values[h]) / 2;
}

std::vector<double> label_clustering_factor(const Dataset& ds, const std::vector<int>& from,
                                            const std::vector<int>& to,
                                            const std::vector<double>& counts, int n_types,
                                            int n_images, bool knn, double bandwidth, bool any) {
  ds.check_neighbour_relation(knn);
  check_pairs(ds, from, to, counts, n_types, n_images);
  const std::vector<double> totals =
      any ? ds.pair_neighbour_any_totals(knn) : ds.pair_neighbour_totals(knn);
  // any picks the any-neighbour totals and HAC kind; otherwise knn picks between the kNN count and
  // the same-type radius count.
  const HacType hac_type = any ? (knn ? HacType::own_knn_any : HacType::radius_any)
                                : (knn ? HacType::knn_count : HacType::radius_count_same);
  const std::size_t T = static_cast<std::size_t>(n_types);
  // On the radius relation each focal cell counted itself once.
  const bool own_counted = !any && !knn;
  const std::vector<double> ratios = pair_ratios(
      ds, from, to, counts, n_types, n_images, hac_type, bandwidth,
      [&](std::size_t k, std::size_t m, bool is_self) {
        const std::size_t f = static_cast<std::size_t>(from[k]);
        // totals is laid out as images x from x to: image m, from f and to t sit at m * T * T + T
        // * f + t.
        double c = totals[m * T * T + T * f + static_cast<std::size_t>(to[k])];
        // For example, a self total of 120 with 20 cells of f in image m leaves 100 pairs.
        if (is_self && own_counted) c -= counts[m * T + f];
        return c;
      });
  return combine(ratios, to, n_types, n_images);
}

std::vector<double> plexar_clustering_factor(const Dataset& ds, const std::vector<int>& from,
                                             const std::vector<int>& to,
                                             const std::vector<double>& pair_counts,
                                             const std::vector<double>& counts, int n_types,
                                             int n_images, double bandwidth) {
  check_pairs(ds, from, to, counts, n_types, n_images);
  const std::size_t B = static_cast<std::size_t>(n_images);
  // pair_counts is pairs x images, with pair k in image m at k * B + m, the same layout as the
  // ratios.
  if (pair_counts.size() != from.size() * B)
    throw std::invalid_argument("pair_counts must be a " + std::to_string(from.size()) + " x " +
                                std::to_string(B) + " matrix (pairs x images)");
  const std::vector<double> ratios = pair_ratios(
      ds, from, to, counts, n_types, n_images, HacType::context_density, bandwidth,
      [&](std::size_t k, std::size_t m, bool) { return pair_counts[k * B + m]; });
  return combine(ratios, to, n_types, n_images);
}

}  // namespace raravuzi
