/*
 * Checks that a `KnnScratch` already used for a larger segment gives `knn_segment` the same output
 * as a fresh scratch does.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shared/knn_sweep.h"
#include "grid_coords.h"

TEST(KnnSweep, ScratchLeftByALargerImageDoesNotLeakIntoASmallerOne) {
  const std::vector<double> bx = grid_coords(500, 13, 7), by = grid_coords(500, 11, 5);
  const std::vector<double> sx = grid_coords(40, 6, 5), sy = grid_coords(40, 4, 3);
  const int k = 4;
  std::vector<int> fresh(40 * k), reused(40 * k), big(500 * 9);
  raravuzi::KnnScratch a, b;
  // The fifth argument is 100, and every index written must fall in [100, 140), the 40 cells
  // shifted by that base.
  raravuzi::knn_segment(sx.data(), sy.data(), 40, k, 100, fresh.data(), a);
  // The 500-cell search with k = 9 leaves b's scratch sized and filled for more cells than the
  // later 40-cell call uses.
  raravuzi::knn_segment(bx.data(), by.data(), 500, 9, 0, big.data(), b);
  raravuzi::knn_segment(sx.data(), sy.data(), 40, k, 100, reused.data(), b);
  EXPECT_EQ(fresh, reused);
  for (int v : fresh) {
    EXPECT_GE(v, 100);
    EXPECT_LT(v, 140);
  }
}
