// Concave hull of a point set by edge bending: start from the convex hull and
// bend each edge, first in first out, through the nearest interior point that
// keeps the ring simple and lies close enough relative to the edge's length.
#pragma once

#include <array>
#include <vector>

namespace concave {

// A closed ring: the first point is repeated at the end.
using Ring = std::vector<std::array<double, 2>>;

// The ring of the points (x[i], y[i]), clockwise with y up. A candidate must
// lie within edge length / concavity of an end of the edge (concavity <= 0 or
// NaN: any distance); edges shorter than length_threshold stay straight.
// Throws std::invalid_argument on unequal lengths, no points or a non-finite
// coordinate.
Ring concave_hull(const std::vector<double>& x, const std::vector<double>& y, double concavity,
                  double length_threshold);

}  // namespace concave
