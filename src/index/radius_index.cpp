// The grid radius index: one uniform bin grid per image, cells copied into bin
// order, and the per-image neighbour counts and lists built on either relation.
#include "index/radius_index.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace raravuzi {

void Dataset::build_radius_index(double r) {
  if (!(r > 0)) throw std::invalid_argument("r must be positive");
  std::vector<Grid> g;
  std::vector<int> bins, st, si;
  std::vector<double> sx, sy;
  build_grid(r, g, bins, sx, sy, st, si);
  // Swapped in only once complete, so a failed build leaves the old index.
  grids.swap(g);
  bin_start.swap(bins);
  sorted_x.swap(sx);
  sorted_y.swap(sy);
  sorted_type.swap(st);
  sorted_index.swap(si);
  radius = r;
}

void Dataset::build_grid(double r, std::vector<Grid>& out_grids, std::vector<int>& out_bins,
                         std::vector<double>& sx, std::vector<double>& sy, std::vector<int>& st,
                         std::vector<int>& si) const {
  const std::size_t n = x.size();
  const std::size_t B = image_offsets.size() - 1;
  out_grids.assign(B, Grid{});
  out_bins.clear();
  sx.resize(n);
  sy.resize(n);
  st.resize(n);
  si.resize(n);
  if (B == 0) return;

  std::vector<std::int64_t> cell_bin;  // bin of each position of the image
  std::vector<int> cursor;
  for (std::size_t m = 0; m < B; ++m) {
    Grid& g = out_grids[m];
    const int s = image_offsets[m];
    const int e = image_offsets[m + 1];
    g.first_bin = static_cast<std::int64_t>(out_bins.size());
    if (s == e) {
      out_bins.push_back(s);
      continue;
    }
    double x0 = x[s], x1 = x[s], y0 = y[s], y1 = y[s];
    for (int i = s + 1; i < e; ++i) {
      x0 = std::min(x0, x[i]);
      x1 = std::max(x1, x[i]);
      y0 = std::min(y0, y[i]);
      y1 = std::max(y1, y[i]);
    }
    const double W = x1 - x0;
    const double H = y1 - y0;
    // Finite coordinates can still span more than the largest double; no bin
    // side or bin index can be derived from an infinite extent.
    if (!std::isfinite(W) || !std::isfinite(H))
      throw std::invalid_argument(
          "Dataset: the coordinates of an image span a range too wide to bin");
    const double c = static_cast<double>(e - s);
    double area_side = std::sqrt(W * H / c);
    // For a tiny extent W * H underflows, and the area term would no longer
    // bound the number of bins; the factored form keeps it.
    if (W > 0 && H > 0 && !(W * H / c >= DBL_MIN))
      area_side = std::sqrt(W) * std::sqrt(H) / std::sqrt(c);
    const double cell = std::max({r, area_side, std::max(W, H) / (4.0 * c)});
    g.x0 = x0;
    g.y0 = y0;
    g.cell = cell;
    g.nx = static_cast<std::int64_t>(W / cell) + 1;
    g.ny = static_cast<std::int64_t>(H / cell) + 1;
    const std::int64_t n_bins = g.nx * g.ny;

    // Positions s..e-1 of `order` hold this image's rows by type, then row.
    const std::size_t first = out_bins.size();
    out_bins.resize(first + static_cast<std::size_t>(n_bins) + 1, 0);
    int* bins = out_bins.data() + first;
    cell_bin.resize(static_cast<std::size_t>(e - s));
    for (int q = s; q < e; ++q) {
      const int i = order[static_cast<std::size_t>(q)];
      const std::int64_t b = static_cast<std::int64_t>((y[i] - y0) / cell) * g.nx +
                             static_cast<std::int64_t>((x[i] - x0) / cell);
      cell_bin[static_cast<std::size_t>(q - s)] = b;
      ++bins[b + 1];
    }
    bins[0] = s;
    for (std::int64_t b = 0; b < n_bins; ++b) bins[b + 1] += bins[b];
    cursor.assign(bins, bins + n_bins);
    for (int q = s; q < e; ++q) {
      const int i = order[static_cast<std::size_t>(q)];
      const std::size_t p =
          static_cast<std::size_t>(cursor[cell_bin[static_cast<std::size_t>(q - s)]]++);
      sx[p] = x[i];
      sy[p] = y[i];
      st[p] = type[i];
      si[p] = i;
    }
  }
}

void Dataset::own_neighbour_counts(int image, bool use_knn, std::vector<double>& counts) const {
  const std::size_t T = static_cast<std::size_t>(n_types);
  const int s = image_offsets[static_cast<std::size_t>(image)];
  const int e = image_offsets[static_cast<std::size_t>(image) + 1];
  counts.assign(static_cast<std::size_t>(e - s) * T, 0.0);
  for (int j = s; j < e; ++j) {
    double* row = counts.data() + static_cast<std::size_t>(j - s) * T;
    for_each_own_neighbour(*this, image, j, use_knn, [&](int, int t) { row[t] += 1.0; });
  }
}

void Dataset::own_neighbour_lists(int image, bool use_knn, std::vector<std::int64_t>& starts,
                                  std::vector<int>& neighbours) const {
  const int s = image_offsets[static_cast<std::size_t>(image)];
  const int e = image_offsets[static_cast<std::size_t>(image) + 1];
  starts.assign(static_cast<std::size_t>(e - s) + 1, 0);
  neighbours.clear();
  for (int j = s; j < e; ++j) {
    for_each_own_neighbour(*this, image, j, use_knn,
                           [&](int row, int) { neighbours.push_back(row - s); });
    starts[static_cast<std::size_t>(j - s) + 1] = static_cast<std::int64_t>(neighbours.size());
  }
}

}  // namespace raravuzi
