// The radius neighbour search over a bin grid: the one 3 x 3-bin loop that
// every radius query calls, on the store's own index or on a temporary grid;
// and the walk over a row's own neighbours on either relation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "index/dataset.h"

namespace raravuzi {

// Bin coordinate of a point along one axis. Clamped before the conversion so
// that a point far outside the grid (a focal point of another image, say)
// cannot overflow; anything beyond one bin outside visits nothing anyway.
inline std::int64_t grid_bin_coordinate(double offset, double cell, std::int64_t n_bins) {
  double v = offset / cell;
  if (!(v > -2.0)) return -2;  // also NaN
  if (v > static_cast<double>(n_bins) + 1.0) return n_bins + 1;
  return static_cast<std::int64_t>(v);  // truncation toward zero
}

// The 3 x 3 bins around a point, clipped to the grid: columns x_lo..x_hi of
// rows y_lo..y_hi (empty when x_lo > x_hi or y_lo > y_hi).
struct BinBlock {
  std::int64_t x_lo, x_hi, y_lo, y_hi;
};

inline BinBlock bin_block(const Dataset::Grid& g, double px, double py) {
  const std::int64_t gx = grid_bin_coordinate(px - g.x0, g.cell, g.nx);
  const std::int64_t gy = grid_bin_coordinate(py - g.y0, g.cell, g.ny);
  return {std::max<std::int64_t>(0, gx - 1), std::min<std::int64_t>(g.nx - 1, gx + 1),
          std::max<std::int64_t>(0, gy - 1), std::min<std::int64_t>(g.ny - 1, gy + 1)};
}

// Positions lo..hi-1 within squared distance r2 of (px, py), inclusive; a
// NaN distance never passes.
template <class Visit>
inline void visit_within(const double* sx, const double* sy, std::ptrdiff_t lo, std::ptrdiff_t hi,
                         double r2, double px, double py, Visit& visit) {
  for (std::ptrdiff_t p = lo; p < hi; ++p) {
    const double dx = sx[p] - px;
    const double dy = sy[p] - py;
    const double d2 = dx * dx + dy * dy;
    if (r2 >= d2) visit(static_cast<std::size_t>(p), d2);
  }
}

// Calls run(lo, hi) for each bin row of the 3 x 3 bins around (px, py),
// clipped to grid g, rows ascending: positions lo..hi-1 are that row's bins,
// columns ascending. bin_start is the whole bin table; g.first_bin locates
// this grid in it.
template <class Run>
inline void for_each_bin_run(const Dataset::Grid& g, const int* bin_start, double px, double py,
                             Run&& run) {
  const BinBlock k = bin_block(g, px, py);
  // A point more than one bin left or right of the grid has nothing in reach.
  if (k.x_lo > k.x_hi) return;
  const int* bins = bin_start + g.first_bin;
  for (std::int64_t by = k.y_lo; by <= k.y_hi; ++by) {
    // The bins of one row are adjacent in the table, so their positions form
    // one run in the same order as visiting them bin by bin.
    const std::int64_t row = by * g.nx;
    run(static_cast<std::ptrdiff_t>(bins[row + k.x_lo]),
        static_cast<std::ptrdiff_t>(bins[row + k.x_hi + 1]));
  }
}

// Calls visit(p, d2) for every position p of grid g within distance r of
// (px, py), r inclusive, with d2 the squared distance, in search order: bin
// rows ascending, inside a row the bin columns ascending, inside a bin the
// positions ascending. bin_start is the whole bin table; g.first_bin locates
// this grid in it. Whether the focal cell itself counts is the caller's rule.
template <class Visit>
inline void for_each_radius_neighbour(const Dataset::Grid& g, const int* bin_start,
                                      const double* sx, const double* sy, double r, double px,
                                      double py, Visit&& visit) {
  for_each_bin_run(g, bin_start, px, py, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    visit_within(sx, sy, lo, hi, r * r, px, py, visit);
  });
}

// The same search without its branch: calls visit(p, within) for every
// candidate position p of the 3 x 3 bins, in the same order, with within as
// the test above. For a visit cheap enough to run on every candidate, this
// trades the mispredicted distance test for straight-line work.
template <class Visit>
inline void for_each_radius_candidate(const Dataset::Grid& g, const int* bin_start,
                                      const double* sx, const double* sy, double r, double px,
                                      double py, Visit&& visit) {
  const double r2 = r * r;
  for_each_bin_run(g, bin_start, px, py, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t p = lo; p < hi; ++p) {
      const double dx = sx[p] - px;
      const double dy = sy[p] - py;
      visit(static_cast<std::size_t>(p), r2 >= dx * dx + dy * dy);
    }
  });
}

// The same search restricted to cells of type t: inside each bin the run of
// type t is found by binary search on the type-sorted positions.
template <class Visit>
inline void for_each_radius_neighbour_of_type(const Dataset::Grid& g, const int* bin_start,
                                              const double* sx, const double* sy, const int* st,
                                              int t, double r, double px, double py,
                                              Visit&& visit) {
  const BinBlock k = bin_block(g, px, py);
  const int* bins = bin_start + g.first_bin;
  for (std::int64_t by = k.y_lo; by <= k.y_hi; ++by) {
    for (std::int64_t bx = k.x_lo; bx <= k.x_hi; ++bx) {
      const std::int64_t b = by * g.nx + bx;
      const int* lo = std::lower_bound(st + bins[b], st + bins[b + 1], t);
      const int* hi = std::upper_bound(lo, st + bins[b + 1], t);
      visit_within(sx, sy, lo - st, hi - st, r * r, px, py, visit);
    }
  }
}

// The search on the store's own radius index, at Dataset::radius, around a
// point of image `image`. The caller has checked that the index exists.
template <class Visit>
inline void for_each_radius_neighbour(const Dataset& d, int image, double px, double py,
                                      Visit&& visit) {
  for_each_radius_neighbour(d.grids[static_cast<std::size_t>(image)], d.bin_start.data(),
                            d.sorted_x.data(), d.sorted_y.data(), d.radius, px, py,
                            static_cast<Visit&&>(visit));
}

// The neighbours of row j of image `image`, the row itself excluded by
// identity (another cell at the same point still counts).
template <class Visit>
inline void for_each_radius_neighbour_of_row(const Dataset& d, int image, int j, Visit&& visit) {
  const int* index = d.sorted_index.data();
  for_each_radius_neighbour(d, image, d.x[static_cast<std::size_t>(j)],
                            d.y[static_cast<std::size_t>(j)], [&](std::size_t p, double d2) {
                              if (index[p] != j) visit(p, d2);
                            });
}

// visit(row, type) for each neighbour of row j of image `image`, the row
// itself excluded: the k-NN list in order when knn, else the radius search.
// The caller has checked that the chosen index exists.
template <class Visit>
inline void for_each_own_neighbour(const Dataset& d, int image, int j, bool knn, Visit&& visit) {
  if (knn) {
    const int* list = d.knn.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(d.k);
    for (int q = 0; q < d.k; ++q)
      if (list[q] >= 0 && list[q] != j) visit(list[q], d.type[static_cast<std::size_t>(list[q])]);
  } else {
    for_each_radius_neighbour_of_row(d, image, j, [&](std::size_t p, double) {
      visit(d.sorted_index[p], d.sorted_type[p]);
    });
  }
}

}  // namespace raravuzi
