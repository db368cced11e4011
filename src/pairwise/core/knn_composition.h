// Per-image k-NN composition ratios: the mean share of to-type cells among
// the k nearest neighbours of a from-type cell, over the to type's share of
// the image.
#pragma once

#include <cstddef>
#include <vector>

#include "shared/knn_sweep.h"

namespace talvo {

struct PairwisePropContext {
  std::vector<double> x, y;
  std::vector<int> type;  // 0-based
  std::vector<int> imageOffsets;
  int k = 1, nTypes = 0;
  std::size_t nPairs = 0, B = 0;
  bool zeroFill = false;
  std::vector<int> pairFrom, pairTo;  // 0-based, -1 for none
  std::vector<double> out;  // B x nPairs, column-major, NA where undefined
};

// One worker's scratch, reused from image to image.
struct PairwisePropScratch {
  raravuzi::KnnScratch knn;
  std::vector<int> neighbours;
  std::vector<double> counts;
  std::vector<int> cells;
};

// Writes image m's row of ctx.out; leaves it as it is (NA) when the image has
// no more than k cells.
void pairwise_prop_image(PairwisePropContext& ctx, std::size_t m, PairwisePropScratch& scratch);

}  // namespace talvo
