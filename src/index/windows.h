// Image windows derived from an image's own cells (bounding box or convex
// hull), with the edge data that makes the per-pair overlap of a window with
// its translate cheap, and the area of a disc inside a window polygon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace raravuzi {

enum class Window : int { rectangle = 0, convex = 1 };

struct WindowGeometry {
  bool is_rectangle = true;
  double area = 0;
  // Rectangle: the corners (xmin, ymin), (xmax, ymin), (xmax, ymax), (xmin,
  // ymax); convex: the hull vertices, counter-clockwise.
  std::vector<double> vertex_x, vertex_y;
  // Convex only: vertices about their mean, edge j from vertex j to j + 1
  // (cyclic), its unit outward normal, and the cross product of the normals
  // of edges j and j + 1.
  std::vector<double> centred_x, centred_y;
  std::vector<double> edge_x, edge_y;
  std::vector<double> normal_x, normal_y;
  std::vector<double> normal_cross;

  // Area of the window intersected with its translate by (dx, dy). The three
  // vectors are the caller's scratch space, resized here and meant to be
  // reused from pair to pair so that no call allocates once they have grown.
  double translated_overlap_area(double dx, double dy, std::vector<double>& s0,
                                 std::vector<double>& s1, std::vector<double>& s2) const;
  // Its two routes for a convex window, exposed so that they can be compared:
  // from the shifted edge lines, which fails (returns false) when an edge
  // vanished or turned round; and by clipping the translate edge by edge.
  bool offset_overlap_area(double dx, double dy, std::vector<double>& s0,
                           std::vector<double>& s1, std::vector<double>& s2,
                           double& area) const;
  double clipped_overlap_area(double dx, double dy, std::vector<double>& s0,
                              std::vector<double>& s1) const;
  // Between the two: the shifted edge lines with the vanished ones dropped
  // (half-plane intersection in angular order); false where it cannot vouch
  // for its polygon, which then goes to clipping.
  bool pruned_overlap_area(double dx, double dy, std::vector<double>& s0,
                           std::vector<double>& s1, double& area) const;
  // Area of the disc of radius r around (cx, cy) inside the window: a disc
  // that lies wholly inside gives pi r^2 without touching the edges.
  double disc_area(double cx, double cy, double r) const;
};

// Area of the window of `count` points: bounding box, or the convex hull (0
// for fewer than 3 points). Any shape other than convex counts as rectangle.
double window_area(const double* x, const double* y, std::uint64_t count, Window window);

// Indices of the convex hull, counter-clockwise from the point of smallest x
// (smallest y among those), each vertex once; collinear and repeated points
// are dropped. Fewer than 3 points come back as they are.
std::vector<std::size_t> convex_hull_indices(const double* x, const double* y, std::size_t count);

// Area of the disc of radius r around (cx, cy) intersected with the polygon
// whose vertices are x_begin..x_end (and y from y_begin), either orientation.
double disc_polygon_area(const double* x_begin, const double* x_end, const double* y_begin,
                         double cx, double cy, double r);

// The window record of points x, y (count of them) for the shape.
WindowGeometry window_geometry(const double* x, const double* y, std::size_t count, Window window);

}  // namespace raravuzi
