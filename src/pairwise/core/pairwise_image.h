// Per-image L-function summary of requested type pairs: the image's own window
// (bounding rectangle or convex hull), a radius grid clipped to it, intensities
// of the taking-part types and, when asked, edge fractions from disc areas.
#pragma once

#include <cstddef>
#include <vector>

#include "pairwise/core/disc_area.h"

namespace talvo {

// Everything the workers read; built on the calling thread, never written.
struct PairwiseContext {
  const double* x = nullptr;
  const double* y = nullptr;
  std::vector<int> type;  // 0-based; unused with soft membership
  std::vector<int> imageOffsets;
  int nTypes = 0;
  std::vector<double> radii;  // ascending
  bool rectWindow = false, edgeCorrect = false, fillAbsent = false;
  std::vector<char> fromFlag, toFlag;
  std::vector<int> pairFrom, pairTo;  // 0-based
  bool softMembership = false;
  std::vector<int> memberRowptr, memberType;  // 0-based
  std::vector<double> memberWeight;
};

// Writes the values of image m's requested pairs to out[0], out[stride], ...;
// na is the value of an undefined summary.
void pairwise_image_stats(const PairwiseContext& ctx, std::size_t m, double* out,
                          std::size_t stride, double na);

// Counter-clockwise convex hull by the monotone chain; collinear and repeated
// points are dropped.
std::vector<Pt> convexWindow(std::vector<Pt> points);

}  // namespace talvo
