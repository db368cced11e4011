// Approximate any-statistic variance for the radius relation: the shared
// neighbours of cells between r and 2r apart are estimated from the area of
// the lens in which their discs overlap, counted exactly on a hashed sample of
// cells and scaled up, or both.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "index/dataset.h"
#include "index/radius_index.h"
#include "index/variances.h"

namespace raravuzi {

namespace {

constexpr double kPi = 3.141592653589793;

std::uint64_t splitmix_finalise(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t double_bits(double v) {
  v += 0.0;  // -0.0 and +0.0 are one position
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct KeyIndex {
  std::uint64_t key;
  int index;
};

bool key_less(const KeyIndex& a, const KeyIndex& b) {
  return a.key != b.key ? a.key < b.key : a.index < b.index;
}

// Restores the max-heap property below position i (largest pair at the root).
void sift_heap_by_key(std::vector<KeyIndex>& heap, std::size_t i) {
  const std::size_t n = heap.size();
  for (;;) {
    const std::size_t l = 2 * i + 1;
    if (l >= n) return;
    std::size_t big = l;
    if (l + 1 < n && key_less(heap[l], heap[l + 1])) big = l + 1;
    if (!key_less(heap[i], heap[big])) return;
    std::swap(heap[i], heap[big]);
    i = big;
  }
}

// Cells at distance within (r, 2r] of a focal cell, found on a grid of bins of
// side at least 2r; their shared neighbours are estimated by the lens area.
struct LensGrid {
  Dataset cells;  // the image alone, so that rows are local indices
  std::vector<Dataset::Grid> grids;
  std::vector<int> bin_start, sorted_type, sorted_index;
  std::vector<double> sorted_x, sorted_y;

  LensGrid(const Dataset& d, int image, double r)
      : cells(std::vector<double>(d.x.begin() + d.image_offsets[image],
                                  d.x.begin() + d.image_offsets[image + 1]),
              std::vector<double>(d.y.begin() + d.image_offsets[image],
                                  d.y.begin() + d.image_offsets[image + 1]),
              std::vector<int>(d.type.begin() + d.image_offsets[image],
                               d.type.begin() + d.image_offsets[image + 1]),
              {0, d.image_offsets[image + 1] - d.image_offsets[image]}, d.n_types) {
    // The store's grid builder bounds the bin count by the cell count, so a
    // tiny r cannot ask for more bins than memory holds.
    cells.build_grid(2 * r, grids, bin_start, sorted_x, sorted_y, sorted_type, sorted_index);
  }
};

void lens_overlap_term(const LensGrid& lg, double r, const std::vector<std::size_t>& degree, int i,
                       bool above, double w, std::vector<double>& U) {
  const double r2 = r * r;
  const double four_r2 = 4 * r2;
  const double x = lg.cells.x[i], y = lg.cells.y[i];
  const std::size_t di = degree[i];
  for_each_radius_neighbour(lg.grids[0], lg.bin_start.data(), lg.sorted_x.data(),
                            lg.sorted_y.data(), 2 * r, x, y, [&](std::size_t p, double d2) {
                              const int j = lg.sorted_index[p];
                              if (j == i || (above && j < i)) return;
                              if (d2 <= r2 || d2 > four_r2) return;  // neighbours are exact
                              const double delta = std::sqrt(d2);
                              const double lens =
                                  2 * r2 * std::acos(std::min(1.0, delta / (2 * r))) -
                                  (delta / 2) * std::sqrt(four_r2 - d2);
                              const std::size_t a = di + degree[j];
                              const double ad = static_cast<double>(a);
                              double u = ad - lens * ad / (2 * kPi * r2);
                              if (!(u > 0)) u = 0;
                              // A lens that rounds below 0 must not reach past a.
                              u = std::min(u, ad);
                              const double k = std::floor(u);
                              const double phi = u - k;
                              const std::size_t ki = static_cast<std::size_t>(k);
                              U[ki] += (1 - phi) * w;
                              if (phi > 0) U[ki + 1] += phi * w;
                              U[a] -= w;
                            });
}

}  // namespace

std::uint64_t coordinate_key(double x, double y) {
  return splitmix_finalise(double_bits(x) ^ splitmix_finalise(double_bits(y)));
}

std::vector<int> hashed_sample(const std::vector<std::uint64_t>& keys, std::int64_t s) {
  const std::int64_t c = static_cast<std::int64_t>(keys.size());
  if (c == 0) return {};
  s = std::min(c, std::max<std::int64_t>(s, 1));
  std::vector<KeyIndex> heap(static_cast<std::size_t>(s));
  for (std::int64_t i = 0; i < s; ++i) heap[i] = {keys[i], static_cast<int>(i)};
  for (std::size_t i = heap.size() / 2; i-- > 0;) sift_heap_by_key(heap, i);
  for (std::int64_t i = s; i < c; ++i) {
    const KeyIndex cand{keys[i], static_cast<int>(i)};
    if (key_less(cand, heap[0])) {
      heap[0] = cand;
      sift_heap_by_key(heap, 0);
    }
  }
  std::sort(heap.begin(), heap.end(), key_less);
  std::vector<int> out(heap.size());
  for (std::size_t q = 0; q < heap.size(); ++q) out[q] = heap[q].index;
  return out;
}

void Dataset::self_variance_approx(int image, const std::vector<std::int64_t>& starts,
                                   const std::vector<int>& neighbours, double r,
                                   VarianceMode mode, int sample, double* out) const {
  if (image < 0 || image >= n_images()) throw std::invalid_argument("image index out of range");
  const int s0 = image_offsets[image];
  const int c = image_offsets[image + 1] - s0;
  if (!has_varying_type(image)) return;
  check_neighbour_lists(c, starts, neighbours);
  if (!(r > 0)) throw std::invalid_argument("r must be positive");

  const std::size_t nc = static_cast<std::size_t>(c);
  // Degree sums index the histograms; kept 64-bit like every count here.
  std::vector<std::size_t> degree(nc);
  std::size_t D = 0;
  for (std::size_t i = 0; i < nc; ++i) {
    degree[i] = static_cast<std::size_t>(starts[i + 1] - starts[i]);
    D = std::max(D, degree[i]);
  }
  PermutationMoments pm;
  pm.n_cells = c;
  std::vector<double>& H = pm.degree_hist;
  std::vector<double>& U = pm.union_hist;
  H.assign(D + 1, 0.0);
  for (std::size_t d : degree) H[d] += 1;
  // One slot above 2D: a lens estimate may split its weight upwards.
  U.assign(2 * (D + 1), 0.0);
  add_unrelated_pairs(H, c, U);
  // Neighbour pairs, exact: the radius relation is symmetric.
  for (int l = 0; l < c; ++l)
    for (std::int64_t e = starts[l]; e < starts[l + 1]; ++e) {
      const int p = neighbours[e];
      if (p <= l) continue;
      U[degree[l]] += 2;
      U[degree[p]] += 2;
      U[degree[l] + degree[p]] -= 2;
    }

  const bool lens = uses_lens(mode);
  const bool sampled = uses_sample(mode);
  std::unique_ptr<LensGrid> grid;
  if (lens) {
    grid = std::make_unique<LensGrid>(*this, image, r);
    for (int i = 0; i < c; ++i) lens_overlap_term(*grid, r, degree, i, true, 2.0, U);
  }
  if (sampled) {
    std::vector<std::uint64_t> keys(nc);
    for (std::size_t i = 0; i < nc; ++i) keys[i] = coordinate_key(x[s0 + i], y[s0 + i]);
    const std::vector<int> chosen = hashed_sample(keys, sample);
    const double q = static_cast<double>(c) / static_cast<double>(chosen.size());
    std::vector<std::int64_t> G(U.size(), 0);
    std::vector<unsigned char> mark(nc, 0);
    std::vector<int> shared(nc, 0);
    std::vector<int> partners;
    partners.reserve(nc);
    for (int a : chosen) {
      for (std::int64_t e = starts[a]; e < starts[a + 1]; ++e) mark[neighbours[e]] = 1;
      for (std::int64_t e = starts[a]; e < starts[a + 1]; ++e) {
        const int u = neighbours[e];
        for (std::int64_t f = starts[u]; f < starts[u + 1]; ++f) {
          const int w = neighbours[f];
          if (w == a || mark[w]) continue;
          if (shared[w]++ == 0) partners.push_back(w);
        }
      }
      for (int w : partners) {
        ++G[degree[a] + degree[w] - shared[w]];
        --G[degree[a] + degree[w]];
        shared[w] = 0;
      }
      partners.clear();
      for (std::int64_t e = starts[a]; e < starts[a + 1]; ++e) mark[neighbours[e]] = 0;
      if (corrects_lens(mode)) lens_overlap_term(*grid, r, degree, a, false, -q, U);
    }
    for (std::size_t s = 0; s < U.size(); ++s)
      if (G[s] != 0) U[s] += static_cast<double>(G[s]) * q;
  }

  const std::size_t base = static_cast<std::size_t>(image) * static_cast<std::size_t>(n_types);
  for (int t = 0; t < n_types; ++t)
    out[t] = permutation_moment_variance(pm, type_start[base + t + 1] - type_start[base + t], true);
}

}  // namespace raravuzi
