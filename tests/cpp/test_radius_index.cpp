/*
 * Tests the per-image bin grid that Dataset::build_radius_index builds and the neighbour searches
 * that read it. The Dataset takes cell coordinates, types and image_offsets, which split the rows
 * into images. Building the index fills one grid per image (origin, bin side, nx, ny and first_bin
 * into bin_start) and the arrays sorted_x, sorted_y, sorted_type and sorted_index, which hold the
 * cells reordered by bin. expect_consistent_grid checks those arrays against the raw rows. The
 * tests vary radius, extent and shape to bound the bin side and bin count, check that bad radii
 * are refused, and compare neighbour visits, counts and lists with brute-force distances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "index/dataset.h"
#include "index/radius_index.h"

using raravuzi::Dataset;

namespace {

// Every bin's positions must lie in its image, be ordered by type then row,
// and hold exactly the cells whose coordinates fall into that bin.
void expect_consistent_grid(const Dataset& d) {
  const int B = d.n_images();
  ASSERT_EQ(d.grids.size(), static_cast<std::size_t>(B));
  // Counts how often each original row appears over all bins. The last loop requires exactly once,
  // so no cell is lost or repeated.
  std::vector<int> seen(d.x.size(), 0);
  for (int m = 0; m < B; ++m) {
    const auto& g = d.grids[m];
    const int s = d.image_offsets[m], e = d.image_offsets[m + 1];
    // This image's slice of bin_start holds nx * ny + 1 boundaries, and bins[b] up to bins[b + 1]
    // are the sorted positions of bin b.
    const int* bins = d.bin_start.data() + g.first_bin;
    // An empty image has no bins but still takes one bin_start entry, equal to its start offset.
    if (s == e) {
      EXPECT_EQ(g.nx * g.ny, 0);
      EXPECT_EQ(bins[0], s);
      continue;
    }
    // A side of at least r means any two points within r of each other lie in the same bin or in
    // adjacent bins.
    EXPECT_GE(g.cell, d.radius);
    EXPECT_EQ(bins[0], s);
    EXPECT_EQ(bins[g.nx * g.ny], e);
    for (std::int64_t b = 0; b < g.nx * g.ny; ++b) {
      for (int p = bins[b]; p < bins[b + 1]; ++p) {
        const int i = d.sorted_index[p];
        ASSERT_GE(i, s);
        ASSERT_LT(i, e);
        ++seen[i];
        EXPECT_EQ(d.sorted_x[p], d.x[i]);
        EXPECT_EQ(d.sorted_y[p], d.y[i]);
        EXPECT_EQ(d.sorted_type[p], d.type[i]);
        // Recomputes the bin by truncating the offset from the origin. It must equal b, so the
        // largest coordinate must still fall inside nx and ny.
        const std::int64_t gx = static_cast<std::int64_t>((d.x[i] - g.x0) / g.cell);
        const std::int64_t gy = static_cast<std::int64_t>((d.y[i] - g.y0) / g.cell);
        EXPECT_EQ(gy * g.nx + gx, b);
        if (p > bins[b]) {
          const int h = d.sorted_index[p - 1];
          // Within a bin, types must not decrease, and rows of the same type must rise.
          EXPECT_TRUE(d.type[h] < d.type[i] || (d.type[h] == d.type[i] && h < i));
        }
      }
    }
  }
  for (int v : seen) EXPECT_EQ(v, 1);
}

}  // namespace

// A single cell has zero extent, so the origin is the cell itself and the side is r. This gives
// one 1 x 1 grid, and bin_start {0, 1} holds the one cell.
TEST(RadiusIndex, OneCellGetsOneBinOfSideR) {
  Dataset d({3.0}, {4.0}, {0}, {0, 1}, 1);
  d.build_radius_index(2.5);
  ASSERT_EQ(d.grids.size(), 1u);
  const auto& g = d.grids[0];
  EXPECT_EQ(g.x0, 3.0);
  EXPECT_EQ(g.y0, 4.0);
  EXPECT_EQ(g.cell, 2.5);
  EXPECT_EQ(g.nx, 1);
  EXPECT_EQ(g.ny, 1);
  EXPECT_EQ(d.bin_start, (std::vector<int>{0, 1}));
}

TEST(RadiusIndex, VerticalLineUsesOneColumn) {
  // 10 cells on x = 1 over a height of 80: side max(r, 80 / 40) = 2.
  std::vector<double> x(10, 1.0), y;
  for (int i = 0; i < 10; ++i) y.push_back(80.0 * i / 9);
  Dataset d(x, y, std::vector<int>(10, 0), {0, 10}, 1);
  d.build_radius_index(0.5);
  EXPECT_DOUBLE_EQ(d.grids[0].cell, 2.0);
  EXPECT_EQ(d.grids[0].nx, 1);
  // The top cell at y = 80 truncates to bin 80 / 2 = 40, so bins 0 to 40 are needed. Zero width
  // gives one column.
  EXPECT_EQ(d.grids[0].ny, 41);
  expect_consistent_grid(d);
}

TEST(RadiusIndex, EmptyImagesKeepTheInitialGrid) {
  // Images: empty, two cells, empty.
  Dataset d({0.0, 1.0}, {0.0, 0.0}, {0, 0}, {0, 0, 2, 2}, 1);
  d.build_radius_index(1.0);
  for (int m : {0, 2}) {
    const auto& g = d.grids[m];
    EXPECT_EQ(g.x0, 0.0);
    EXPECT_EQ(g.y0, 0.0);
    EXPECT_EQ(g.cell, 1.0);
    EXPECT_EQ(g.nx, 0);
    EXPECT_EQ(g.ny, 0);
  }
  // Image 0 used one bin_start entry. Image 1 has cells at x 0 and 1 with side 1, so it needs 2
  // bins, 3 boundaries, and image 2 begins at entry 4.
  EXPECT_EQ(d.grids[0].first_bin, 0);
  EXPECT_EQ(d.grids[1].first_bin, 1);
  // One entry per empty image, nx * ny + 1 = 3 for the middle one.
  EXPECT_EQ(d.bin_start, (std::vector<int>{0, 0, 1, 2, 2}));
  expect_consistent_grid(d);
}

// Bins of side 1e-9 would number about 1e24. With a side of sqrt(W * H / n), a roughly 1000 x 1000
// square with 1000 cells gives a side near 31.6, and 1000 / 31.6 truncates to 31, so there are at
// most 32 bins per axis.
TEST(RadiusIndex, TinyRadiusKeepsTheBinCountBounded) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  std::vector<double> x(1000), y(1000);
  for (int i = 0; i < 1000; ++i) {
    x[i] = u(rng);
    y[i] = u(rng);
  }
  Dataset d(x, y, std::vector<int>(1000, 0), {0, 1000}, 1);
  d.build_radius_index(1e-9);
  const auto& g = d.grids[0];
  const double W = *std::max_element(x.begin(), x.end()) - *std::min_element(x.begin(), x.end());
  const double H = *std::max_element(y.begin(), y.end()) - *std::min_element(y.begin(), y.end());
  EXPECT_DOUBLE_EQ(g.cell, std::sqrt(W * H / 1000));
  EXPECT_LE(g.nx, 32);
  EXPECT_LE(g.ny, 32);
  expect_consistent_grid(d);
}

TEST(RadiusIndex, TinyExtentDoesNotUnderflowTheBound) {
  // W * H underflows to 0 here; the bins must still number about 9c + 1.
  std::mt19937 rng(3);
  // Coordinates below 1e-170 make W * H about 1e-340, which is below the smallest positive double,
  // so the product is 0.
  std::uniform_real_distribution<double> u(0.0, 1e-170);
  const int c = 200;
  std::vector<double> x(c), y(c);
  for (int i = 0; i < c; ++i) {
    x[i] = u(rng);
    y[i] = u(rng);
  }
  Dataset d(x, y, std::vector<int>(c, 0), {0, c}, 1);
  d.build_radius_index(1e-300);
  EXPECT_LE(d.grids[0].nx * d.grids[0].ny, 9 * c + 1);
  expect_consistent_grid(d);
}

TEST(RadiusIndex, BinCountStaysLinearForAnyRadiusAndShape) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Radii from far below to far above the cell spacing, combined with aspect ratios from 1e-4 to
  // 1e4, must all stay within 9c + 1 bins. Types i % 3 exercise the type order within bins.
  for (double r : {1e-12, 1e-3, 0.1, 10.0}) {
    for (double aspect : {1.0, 1e-4, 1e4}) {
      const int c = 500;
      std::vector<double> x(c), y(c);
      std::vector<int> t(c);
      for (int i = 0; i < c; ++i) {
        x[i] = u(rng) * aspect;
        y[i] = u(rng);
        t[i] = i % 3;
      }
      Dataset d(x, y, t, {0, c}, 3);
      d.build_radius_index(r);
      EXPECT_LE(d.grids[0].nx * d.grids[0].ny, 9 * c + 1) << r << " " << aspect;
      expect_consistent_grid(d);
    }
  }
}

TEST(RadiusIndex, RefusedRadiusKeepsThePreviousIndex) {
  Dataset d({0.0, 1.0}, {0.0, 0.0}, {0, 0}, {0, 2}, 1);
  d.build_radius_index(1.5);
  const auto bins = d.bin_start;
  // Zero, negative and NaN radii must each throw while leaving radius at 1.5 and bin_start as
  // built for it.
  for (double r : {0.0, -1.0, std::nan("")}) {
    try {
      d.build_radius_index(r);
      ADD_FAILURE() << "accepted " << r;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "r must be positive");
    }
    EXPECT_EQ(d.radius, 1.5);
    EXPECT_EQ(d.bin_start, bins);
  }
}

TEST(RadiusIndex, SearchVisitsNeighboursInBinOrderWithInclusiveBound) {
  // Cells on a unit lattice, several types, duplicated points.
  std::vector<double> x, y;
  std::vector<int> t;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 6; ++j) {
      x.push_back(i);
      y.push_back(j);
      t.push_back((i + 2 * j) % 3);
    }
  // Integer points place distances 1, sqrt(2) and 2 exactly on some radii, which tests that the
  // bound is inclusive. The extra row repeats lattice row 3 * 6 + 2 = 20 with the same point and
  // type.
  x.push_back(3);
  y.push_back(2);
  t.push_back(1);
  const int n = static_cast<int>(x.size());
  Dataset d(x, y, t, {0, n}, 3);
  for (double r : {1.0, std::sqrt(2.0), 2.0, 2.5}) {
    d.build_radius_index(r);
    expect_consistent_grid(d);
    for (int j = 0; j < n; ++j) {
      std::vector<int> got, want;
      std::size_t last = 0;
      bool first = true;
      // Image 0 is searched. Positions p must rise strictly, so each is visited once in bin order,
      // and d2 must equal the squared distance computed the same way.
      raravuzi::for_each_radius_neighbour(d, 0, x[j], y[j], [&](std::size_t p, double d2) {
        if (!first) {
          EXPECT_GT(p, last);
        }
        first = false;
        last = p;
        EXPECT_EQ(d2, (x[j] - d.sorted_x[p]) * (x[j] - d.sorted_x[p]) +
                          (y[j] - d.sorted_y[p]) * (y[j] - d.sorted_y[p]));
        got.push_back(d.sorted_index[p]);
      });
      for (int i = 0; i < n; ++i)
        if ((x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]) <= r * r)
          want.push_back(i);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "r " << r << " row " << j;

      std::vector<int> typed;
      // The union of the typed searches over all three types must equal the brute-force set.
      for (int ty = 0; ty < 3; ++ty)
        raravuzi::for_each_radius_neighbour_of_type(
            d.grids[0], d.bin_start.data(), d.sorted_x.data(), d.sorted_y.data(),
            d.sorted_type.data(), ty, r, x[j], y[j], [&](std::size_t p, double) {
              EXPECT_EQ(d.sorted_type[p], ty);
              typed.push_back(d.sorted_index[p]);
            });
      std::sort(typed.begin(), typed.end());
      EXPECT_EQ(typed, want);
    }
  }
}

TEST(RadiusIndex, OwnNeighbourCountsAndListsExcludeOnlyTheRowItself) {
  // Rows 0 and 1 share a point; row 2 lies exactly r away; row 3 is far. Two images.
  Dataset d({0.0, 0.0, 2.0, 9.0, 0.0, 0.5}, {0.0, 0.0, 0.0, 9.0, 0.0, 0.0}, {0, 1, 1, 0, 0, 0},
            {0, 4, 6}, 2);
  d.build_radius_index(2.0);
  std::vector<double> counts;
  d.own_neighbour_counts(0, false, counts);
  // One entry per row of image 0 and type. Row 0 sees rows 1 and 2, both of type 1, giving 0, 2.
  // Row 2 lies exactly 2 away and still counts, and row 3 sees nothing.
  EXPECT_EQ(counts, (std::vector<double>{0, 2, 1, 1, 1, 1, 0, 0}));
  std::vector<std::int64_t> starts;
  std::vector<int> nb;
  d.own_neighbour_lists(0, false, starts, nb);
  // starts holds one offset per row plus one. Rows 0 to 2 each list the other two, and row 3 lists
  // none.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 2, 4, 6, 6}));
  for (int i = 0; i < 3; ++i) {
    std::vector<int> li(nb.begin() + starts[i], nb.begin() + starts[i + 1]);
    std::sort(li.begin(), li.end());
    std::vector<int> want;
    for (int j = 0; j < 3; ++j)
      if (j != i) want.push_back(j);
    EXPECT_EQ(li, want);
  }
  d.own_neighbour_lists(1, false, starts, nb);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 2}));
  // Indices are local to the image, so rows 4 and 5 appear as 1 and 0.
  EXPECT_EQ(nb, (std::vector<int>{1, 0}));

  // The k-NN relation skips empty slots and the row itself.
  d.k = 2;
  // There are k slots per row holding global row numbers, with -1 for an empty slot. Row 1 keeps
  // only row 0 and row 3 has none. Row 5 lists row 4 twice, so its list reads 0, 0.
  d.knn = {1, 2, 0, -1, 0, 1, -1, -1, 5, -1, 4, 4};
  d.own_neighbour_counts(0, true, counts);
  EXPECT_EQ(counts, (std::vector<double>{0, 2, 1, 0, 1, 1, 0, 0}));
  d.own_neighbour_lists(1, true, starts, nb);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(nb, (std::vector<int>{1, 0, 0}));

  // A list entry equal to the row itself is skipped like an empty slot.
  d.knn = {0, 2, 1, 1, -1, 3, 3, 0, 4, 5, 5, 4};
  // Row 1 names only itself and ends up empty. Row 2 keeps row 3 after an empty slot, and row 3
  // keeps row 0 after skipping itself, giving types 1, 0 and 0.
  d.own_neighbour_counts(0, true, counts);
  EXPECT_EQ(counts, (std::vector<double>{0, 1, 0, 0, 1, 0, 1, 0}));
  d.own_neighbour_lists(0, true, starts, nb);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 1, 2, 3}));
  EXPECT_EQ(nb, (std::vector<int>{2, 3, 0}));
  d.own_neighbour_lists(1, true, starts, nb);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(nb, (std::vector<int>{1, 0}));
}
