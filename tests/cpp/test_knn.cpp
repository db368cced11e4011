/*
 * Tests of the k-NN neighbour lists. `Dataset::build_knn` must reject bad arguments without
 * touching the lists it already holds. `knn_indices` must validate k before the thread count.
 * Offsets that describe no image must leave every slot at -1. The lists a `Dataset` stores from a
 * multi-threaded build must equal a single-threaded `knn_indices` result.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "index/dataset.h"
#include "index/knn.h"
#include "grid_coords.h"

using raravuzi::Dataset;

// Thirty cells at k = 3 give 30 * 3 = 90 entries. After the two refused calls, k and all 90
// entries must be unchanged, and only a valid call with k = 1 shrinks the store to 30.
TEST(Knn, RefusedBuildKeepsTheOldLists) {
  const std::vector<double> x = grid_coords(30, 7, 3), y = grid_coords(30, 5, 2);
  Dataset d(x, y, std::vector<int>(30, 0), {0, 12, 30}, 1);
  d.build_knn(3, 2);
  ASSERT_EQ(d.k, 3);
  const std::vector<int> lists(d.knn.begin(), d.knn.end());
  ASSERT_EQ(lists.size(), 90u);

  EXPECT_THROW(d.build_knn(0, 0), std::invalid_argument);
  EXPECT_THROW(d.build_knn(5, 0), std::invalid_argument);
  EXPECT_EQ(d.k, 3);
  EXPECT_EQ(std::vector<int>(d.knn.begin(), d.knn.end()), lists);

  d.build_knn(1, 1);
  EXPECT_EQ(d.k, 1);
  EXPECT_EQ(d.knn.size(), 30u);
}

// With both k and n_threads at 0, the message must name k; the thread message appears only once k
// is valid.
TEST(Knn, ChecksKBeforeThreads) {
  try {
    raravuzi::knn_indices({0, 1}, {0, 1}, {0, 2}, 0, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "k must be a positive integer");
  }
  try {
    raravuzi::knn_indices({0, 1}, {0, 1}, {0, 2}, 1, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "n_threads must be positive");
  }
}

TEST(Knn, OffsetsOfOneEntryGiveOnlyEmptySlots) {
  // No image at all: every one of the n * k entries stays -1.
  const std::vector<double> x = {0, 1, 2}, y = {0, 0, 0};
  // A lone offset, whether 0 or equal to the cell count 3, gives 3 * 2 = 6 slots of -1; empty
  // offsets give 3 * 1.
  for (int first : {0, 3})
    EXPECT_EQ(raravuzi::knn_indices(x, y, {first}, 2, 4), std::vector<int>(6, -1));
  EXPECT_EQ(raravuzi::knn_indices(x, y, {}, 1, 1), std::vector<int>(3, -1));
}

TEST(Knn, StoreHoldsTheListsOfTheSearch) {
  const std::vector<double> x = grid_coords(60, 9, 4), y = grid_coords(60, 7, 3);
  const std::vector<int> offsets = {0, 5, 5, 31, 60};
  Dataset d(x, y, std::vector<int>(60, 0), offsets, 1);
  d.build_knn(5, 3);
  // Worked out on one thread, the store's build on three; the first image
  // has only k cells.
  EXPECT_EQ(std::vector<int>(d.knn.begin(), d.knn.end()), raravuzi::knn_indices(x, y, offsets, 5, 1));
  // The first image spans offsets 0 to 5, so 5 cells * k = 5 give 25 slots of -1. The empty image
  // from 5 to 5 adds no entries, so entry 25 already belongs to the image starting at cell 5.
  EXPECT_EQ(std::vector<int>(d.knn.begin(), d.knn.begin() + 25), std::vector<int>(25, -1));
  EXPECT_NE(d.knn[25], -1);
}
