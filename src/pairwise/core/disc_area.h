// Area of a polygon window inside the disc around each point, the disc stood
// in for by a regular polygon: the edge-correction fractions of the L-function
// divide these by the disc's area.
#pragma once

#include <cstdint>
#include <vector>

namespace talvo {

struct Pt {
  double x, y;
};

// Signed shoelace area, positive for a counter-clockwise polygon.
double polygonArea(const std::vector<Pt>& polygon);

// output = the part of input left of, or on, the directed line a -> b.
void clipHalfPlane(const std::vector<Pt>& input, std::vector<Pt>& output, Pt a, Pt b);

// out[i] = area of the window inside the regular nSegments-gon of
// circumradius r centred on (x[i], y[i]). The window's polygons add their
// signed areas (clockwise ones are holes); a negative total reads as 0.
// Refuses nSegments of 0, 1 or 2; a negative count fails with the vertex
// storage's length error.
void discAreas(const double* x, const double* y, std::uint64_t n, double r, int nSegments,
               const std::vector<std::vector<Pt>>& polygons, double* out);

}  // namespace talvo
