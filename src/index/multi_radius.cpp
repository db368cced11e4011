// The radius statistics at several increasing radii from one neighbour search
// per image at the largest: each pair is binned by the smallest radius that
// holds it, and the radii are then accumulated in turn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "index/radius_index.h"

namespace raravuzi {

namespace {

// The neighbour pairs of one image, cell-major: cell i's pairs start at
// first[i] and are ordered by radius, inside a radius in search order, so the
// pairs of cell i within r_k are a prefix of length within[i * R + k].
// Kept between images so that the storage is reused.
struct RadiusPairs {
  std::vector<int> neighbour, neighbour_type;
  std::vector<std::int64_t> first;
  std::vector<int> within;
  // One cell's pairs as found, before they are ordered by radius.
  std::vector<int> found_neighbour, found_type, found_bin;
  std::vector<int> bin_count;
};

// Collects the pairs of image m at the largest of the squared radii q.
void collect_pairs(const Dataset& d, int m, const std::vector<double>& q, RadiusPairs& P) {
  const int s = d.image_offsets[static_cast<std::size_t>(m)];
  const int e = d.image_offsets[static_cast<std::size_t>(m) + 1];
  const std::size_t c = static_cast<std::size_t>(e - s);
  const std::size_t R = q.size();
  const double q_max = q.back();
  P.first.assign(c + 1, 0);
  P.within.assign(c * R, 0);
  P.bin_count.assign(R, 0);
  std::size_t n_pairs = 0;
  // A cell has at most c - 1 neighbours besides itself.
  P.found_neighbour.resize(c);
  P.found_type.resize(c);
  P.found_bin.resize(c);
  const bool few_radii = R <= 8;
  for (int j = s; j < e; ++j) {
    const std::size_t i = static_cast<std::size_t>(j - s);
    std::size_t L = 0;
    for_each_radius_neighbour_of_row(d, m, j, [&](std::size_t p, double d2) {
      if (!(d2 <= q_max)) return;
      // The radius of a pair is the first r_k with r_k^2 >= d2 (a pair exactly
      // at r_k belongs to radius k), i.e. the number of q_k below d2; counted
      // without branches for a few radii.
      int b = 0;
      if (few_radii) {
        for (std::size_t k = 0; k + 1 < R; ++k) b += q[k] < d2;
      } else {
        b = static_cast<int>(std::lower_bound(q.begin(), q.end(), d2) - q.begin());
      }
      P.found_neighbour[L] = d.sorted_index[p] - s;
      P.found_type[L] = d.sorted_type[p];
      P.found_bin[L] = b;
      ++L;
    });
    // Stable counting sort of this cell's pairs by radius.
    std::fill(P.bin_count.begin(), P.bin_count.end(), 0);
    for (std::size_t a = 0; a < L; ++a) ++P.bin_count[static_cast<std::size_t>(P.found_bin[a])];
    int* within = P.within.data() + i * R;
    int run = 0;
    for (std::size_t k = 0; k < R; ++k) {
      const int here = P.bin_count[k];
      P.bin_count[k] = run;  // becomes this radius's write cursor
      run += here;
      within[k] = run;
    }
    if (P.neighbour.size() < n_pairs + L) {
      const std::size_t grow = std::max(n_pairs + L, 2 * P.neighbour.size());
      P.neighbour.resize(grow);
      P.neighbour_type.resize(grow);
    }
    for (std::size_t a = 0; a < L; ++a) {
      const std::size_t to = n_pairs + static_cast<std::size_t>(
                                           P.bin_count[static_cast<std::size_t>(P.found_bin[a])]++);
      P.neighbour[to] = P.found_neighbour[a];
      P.neighbour_type[to] = P.found_type[a];
    }
    n_pairs += L;
    P.first[i + 1] = static_cast<std::int64_t>(n_pairs);
  }
}

}  // namespace

void Dataset::check_radii(const std::vector<double>& radii) {
  if (radii.empty()) throw std::invalid_argument("radii must not be empty");
  for (std::size_t k = 0; k < radii.size(); ++k)
    if (!(radii[k] > 0) || (k > 0 && !(radii[k] > radii[k - 1])))
      throw std::invalid_argument("radii must be positive and increasing");
}

Dataset::MultiRadiusTotals Dataset::multi_radius_totals(const std::vector<double>& radii, bool any,
                                                        VarianceMode mode, int sample) {
  check_radii(radii);
  build_radius_index(radii.back());

  const std::size_t R = radii.size();
  const std::size_t T = static_cast<std::size_t>(n_types);
  const std::size_t T2 = T * T;
  const int B = n_images();
  const std::size_t BT = static_cast<std::size_t>(B) * T;
  MultiRadiusTotals res;
  if (any) {
    res.any.assign(R, std::vector<double>(BT * T, 0.0));
    res.self_expected.assign(R, std::vector<double>(BT, 0.0));
  } else {
    res.totals.assign(R, std::vector<double>(BT * T, 0.0));
    res.sq.assign(R, std::vector<double>(BT * T, 0.0));
  }
  res.self_var.assign(R, std::vector<double>(BT, 0.0));
  if (B == 0) return res;

  std::vector<double> q(R);
  for (std::size_t k = 0; k < R; ++k) q[k] = radii[k] * radii[k];
  const bool approx = approximates(mode) && any;

  RadiusPairs P;
  std::vector<double> counts;
  std::vector<std::int64_t> starts;
  std::vector<int> neighbours;

  for (int m = 0; m < B; ++m) {
    const int s = image_offsets[m];
    const std::size_t c = static_cast<std::size_t>(image_offsets[m + 1] - s);
    // With one radius the pairs come in search order, as own_neighbour_lists
    // gives them.
    collect_pairs(*this, m, q, P);
    counts.assign(c * T, 0.0);

    for (std::size_t k = 0; k < R; ++k) {
      // Counts grow by the pairs of radius k: they hold every pair within r_k.
      for (std::size_t i = 0; i < c; ++i) {
        const std::int64_t base = P.first[i];
        const int from = k == 0 ? 0 : P.within[i * R + k - 1];
        double* n_i = counts.data() + i * T;
        for (std::int64_t p = base + from; p < base + P.within[i * R + k]; ++p)
          n_i[P.neighbour_type[static_cast<std::size_t>(p)]] += 1.0;
      }
      if (has_varying_type(m)) {
        starts.assign(c + 1, 0);
        for (std::size_t i = 0; i < c; ++i) starts[i + 1] = starts[i] + P.within[i * R + k];
        neighbours.resize(static_cast<std::size_t>(starts[c]));
        for (std::size_t i = 0; i < c; ++i)
          std::copy(P.neighbour.begin() + P.first[i],
                    P.neighbour.begin() + P.first[i] + P.within[i * R + k],
                    neighbours.begin() + starts[i]);
        double* out = res.self_var[k].data() + static_cast<std::size_t>(m) * T;
        if (approx)
          self_variance_approx(m, starts, neighbours, radii[k], mode, sample, out);
        else
          self_variance_from_lists(m, starts, neighbours, any, out);
      }
      if (any) {
        double* block = res.any[k].data() + static_cast<std::size_t>(m) * T2;
        for (std::size_t i = 0; i < c; ++i) {
          const std::size_t f = static_cast<std::size_t>(type[static_cast<std::size_t>(s) + i]);
          const double* n_i = counts.data() + i * T;
          for (std::size_t t = 0; t < T; ++t)
            if (n_i[t] > 0) block[T * t + f] += 1.0;
        }
        self_any_from_counts(m, counts,
                             res.self_expected[k].data() + static_cast<std::size_t>(m) * T);
      } else {
        double* tot = res.totals[k].data() + static_cast<std::size_t>(m) * T2;
        double* sq = res.sq[k].data() + static_cast<std::size_t>(m) * T2;
        for (std::size_t i = 0; i < c; ++i) {
          const std::size_t f = static_cast<std::size_t>(type[static_cast<std::size_t>(s) + i]);
          const double* n_i = counts.data() + i * T;
          for (std::size_t t = 0; t < T; ++t) {
            sq[T * t + f] += n_i[t] * n_i[t];
            tot[T * f + t] += n_i[t];
          }
          tot[T * f + f] += 1.0;  // the focal cell itself
        }
      }
    }
  }
  return res;
}

}  // namespace raravuzi
