// The radius statistics at several increasing radii from one neighbour search
// per image at the largest: each pair is binned by the smallest radius that
// holds it, and the radii are then accumulated in turn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "radius_index.h"

namespace raravuzi {

namespace {

// Neighbour pairs of one image as parallel arrays, kept between images so
// that their storage is reused.
struct RadiusPairs {
  std::vector<int> focal, neighbour, neighbour_type, bin;
  void clear() {
    focal.clear();
    neighbour.clear();
    neighbour_type.clear();
    bin.clear();
  }
};

}  // namespace

Dataset::MultiRadiusTotals Dataset::multi_radius_totals(const std::vector<double>& radii, bool any,
                                                        int mode, int sample) {
  if (radii.empty()) throw std::invalid_argument("radii must not be empty");
  for (std::size_t k = 0; k < radii.size(); ++k)
    if (!(radii[k] > 0) || (k > 0 && !(radii[k] > radii[k - 1])))
      throw std::invalid_argument("radii must be positive and increasing");
  build_radius_index(radii.back());

  const std::size_t R = radii.size();
  const std::size_t T = static_cast<std::size_t>(n_types);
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
  const double q_max = q.back();
  const bool approx = mode != 0 && any;

  std::vector<double> counts;
  std::vector<std::int64_t> starts;
  std::vector<int> neighbours;
  RadiusPairs found, by_bin;
  std::vector<std::size_t> bin_end(R + 1), next;  // pairs of radius k: bin_end[k] .. bin_end[k + 1]
  std::vector<std::int64_t> fill;

  for (int m = 0; m < B; ++m) {
    const int s = image_offsets[m];
    const int e = image_offsets[m + 1];
    const std::size_t c = static_cast<std::size_t>(e - s);
    counts.assign(c * T, 0.0);

    if (R == 1) {
      own_neighbour_lists(m, false, starts, neighbours);
      for (std::size_t i = 0; i < c; ++i)
        for (std::int64_t p = starts[i]; p < starts[i + 1]; ++p)
          counts[i * T + static_cast<std::size_t>(type[static_cast<std::size_t>(
                                s + neighbours[static_cast<std::size_t>(p)])])] += 1.0;
    } else {
      found.clear();
      for (int j = s; j < e; ++j) {
        for_each_radius_neighbour_of_row(*this, m, j, [&](std::size_t p, double d2) {
          if (!(d2 <= q_max)) return;
          found.focal.push_back(j - s);
          found.neighbour.push_back(sorted_index[p] - s);
          found.neighbour_type.push_back(sorted_type[p]);
          // A pair exactly at r_k belongs to radius k.
          found.bin.push_back(static_cast<int>(std::lower_bound(q.begin(), q.end(), d2) - q.begin()));
        });
      }
      // Stable counting sort by radius: pairs of one radius keep search order.
      std::fill(bin_end.begin(), bin_end.end(), 0);
      for (int b : found.bin) ++bin_end[static_cast<std::size_t>(b) + 1];
      for (std::size_t k = 0; k < R; ++k) bin_end[k + 1] += bin_end[k];
      const std::size_t n_pairs = found.bin.size();
      by_bin.focal.resize(n_pairs);
      by_bin.neighbour.resize(n_pairs);
      by_bin.neighbour_type.resize(n_pairs);
      next.assign(bin_end.begin(), bin_end.end() - 1);
      for (std::size_t p = 0; p < n_pairs; ++p) {
        const std::size_t to = next[static_cast<std::size_t>(found.bin[p])]++;
        by_bin.focal[to] = found.focal[p];
        by_bin.neighbour[to] = found.neighbour[p];
        by_bin.neighbour_type[to] = found.neighbour_type[p];
      }
    }

    const std::size_t T2 = T * T;
    for (std::size_t k = 0; k < R; ++k) {
      if (R > 1) {
        for (std::size_t p = bin_end[k]; p < bin_end[k + 1]; ++p)
          counts[static_cast<std::size_t>(by_bin.focal[p]) * T +
                 static_cast<std::size_t>(by_bin.neighbour_type[p])] += 1.0;
      }
      if (c > 2) {
        if (R > 1) {
          // Lists of every pair within r_k, each cell's in radius order.
          const std::size_t end = bin_end[k + 1];
          starts.assign(c + 1, 0);
          for (std::size_t p = 0; p < end; ++p) ++starts[static_cast<std::size_t>(by_bin.focal[p]) + 1];
          for (std::size_t i = 0; i < c; ++i) starts[i + 1] += starts[i];
          fill.assign(starts.begin(), starts.end() - 1);
          neighbours.resize(end);
          for (std::size_t p = 0; p < end; ++p)
            neighbours[static_cast<std::size_t>(fill[static_cast<std::size_t>(by_bin.focal[p])]++)] =
                by_bin.neighbour[p];
        }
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
        self_any_from_counts(m, counts, res.self_expected[k].data() + static_cast<std::size_t>(m) * T);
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
