// Window geometry: hulls, window areas, the overlap of a window with its
// translate (half-plane offsets, clipping when an edge vanishes) and the area
// of a disc inside a polygon.
#include "index/windows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "index/dataset.h"

namespace raravuzi {

namespace {

constexpr double kPi = 3.141592653589793;

// Twice the signed area of the points idx[0..], in that order (cyclic).
double shoelace(const double* x, const double* y, const std::vector<std::size_t>& idx) {
  double s = 0;
  const std::size_t c = idx.size();
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t a = idx[j], b = idx[(j + 1) % c];
    s += x[a] * y[b] - x[b] * y[a];
  }
  return s;
}

// Twice the signed area of an interleaved (x, y) polygon.
double shoelace_interleaved(const std::vector<double>& p) {
  const std::size_t c = p.size() / 2;
  double s = 0;
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t k = (j + 1) % c;
    s += p[2 * j] * p[2 * k + 1] - p[2 * k] * p[2 * j + 1];
  }
  return s;
}

double bounding_box_area(const double* x, const double* y, std::size_t count) {
  if (count == 0) return 0;
  const auto xs = std::minmax_element(x, x + count);
  const auto ys = std::minmax_element(y, y + count);
  return (*xs.second - *xs.first) * (*ys.second - *ys.first);
}

// Part of the disc-polygon sum swept by the piece U -> V (relative to the
// centre): a triangle where the piece lies inside the disc, else a sector.
double sector_area(double ux, double uy, double vx, double vy, double r2) {
  return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy) * r2 / 2;
}

double piece_area(double ux, double uy, double vx, double vy, double r2) {
  const double mx = 0.5 * (ux + vx), my = 0.5 * (uy + vy);
  if (r2 >= mx * mx + my * my) return (ux * vy - uy * vx) / 2;
  return sector_area(ux, uy, vx, vy, r2);
}

// Overlap of a box with its translate, from the corners.
double box_overlap(const WindowGeometry& w, double dx, double dy) {
  if (w.vertex_x.size() < 4) return 0;
  const double W = w.vertex_x[1] - w.vertex_x[0];
  const double H = w.vertex_y[2] - w.vertex_y[1];
  return std::max(0.0, W - std::fabs(dx)) * std::max(0.0, H - std::fabs(dy));
}

}  // namespace

std::vector<std::size_t> convex_hull_indices(const double* x, const double* y, std::size_t count) {
  std::vector<std::size_t> idx(count);
  for (std::size_t i = 0; i < count; ++i) idx[i] = i;
  if (count < 3) return idx;
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
  });
  auto cross = [&](std::size_t a, std::size_t b, std::size_t p) {
    return (x[b] - x[a]) * (y[p] - y[a]) - (y[b] - y[a]) * (x[p] - x[a]);
  };
  std::vector<std::size_t> h;
  h.reserve(count + 1);
  for (std::size_t p : idx) {
    while (h.size() >= 2 && cross(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  const std::size_t lower = h.size();
  for (std::size_t q = count - 1; q-- > 0;) {
    const std::size_t p = idx[q];
    while (h.size() > lower && cross(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    // The first point closes the upper chain and is already the hull's start.
    if (q > 0) h.push_back(p);
  }
  return h;
}

double window_area(const double* x, const double* y, std::uint64_t count, Window window) {
  const std::size_t c = static_cast<std::size_t>(count);
  if (window != Window::convex) return bounding_box_area(x, y, c);
  if (c < 3) return 0;
  return std::fabs(shoelace(x, y, convex_hull_indices(x, y, c))) / 2;
}

WindowGeometry window_geometry(const double* x, const double* y, std::size_t count,
                               Window window) {
  WindowGeometry w;
  if (count == 0) return w;
  if (window != Window::convex) {
    const auto xs = std::minmax_element(x, x + count);
    const auto ys = std::minmax_element(y, y + count);
    const double x0 = *xs.first, x1 = *xs.second, y0 = *ys.first, y1 = *ys.second;
    w.area = (x1 - x0) * (y1 - y0);
    w.vertex_x = {x0, x1, x1, x0};
    w.vertex_y = {y0, y0, y1, y1};
    return w;
  }
  w.is_rectangle = false;
  const std::vector<std::size_t> hull = convex_hull_indices(x, y, count);
  w.area = count < 3 ? 0 : std::fabs(shoelace(x, y, hull)) / 2;
  const std::size_t c = hull.size();
  double mx = 0, my = 0;
  for (std::size_t j : hull) {
    w.vertex_x.push_back(x[j]);
    w.vertex_y.push_back(y[j]);
    mx += x[j];
    my += y[j];
  }
  mx /= static_cast<double>(c);
  my /= static_cast<double>(c);
  w.centred_x.resize(c);
  w.centred_y.resize(c);
  for (std::size_t j = 0; j < c; ++j) {
    w.centred_x[j] = w.vertex_x[j] - mx;
    w.centred_y[j] = w.vertex_y[j] - my;
  }
  w.edge_x.resize(c);
  w.edge_y.resize(c);
  w.normal_x.resize(c);
  w.normal_y.resize(c);
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t k = (j + 1) % c;
    const double ex = w.centred_x[k] - w.centred_x[j];
    const double ey = w.centred_y[k] - w.centred_y[j];
    const double len = std::sqrt(ex * ex + ey * ey);
    w.edge_x[j] = ex;
    w.edge_y[j] = ey;
    w.normal_x[j] = ey / len;
    w.normal_y[j] = -ex / len;
  }
  w.normal_cross.resize(c);
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t k = (j + 1) % c;
    w.normal_cross[j] = w.normal_x[j] * w.normal_y[k] - w.normal_y[j] * w.normal_x[k];
  }
  return w;
}

double WindowGeometry::translated_overlap_area(double dx, double dy, std::vector<double>& s0,
                                               std::vector<double>& s1,
                                               std::vector<double>& s2) const {
  if (is_rectangle) return box_overlap(*this, dx, dy);
  // A translate that only touches the window (cells on opposite parallel
  // edges) leaves an empty overlap whose signed area may round below 0; the
  // edge factor's ratio must then be infinite, not hugely negative.
  double area = 0;
  if (offset_overlap_area(dx, dy, s0, s1, s2, area)) return area < 0 ? 0.0 : area;
  // Short edges vanish under most translates; dropping their lines keeps
  // the cost linear in the vertex count, where clipping is quadratic.
  if (pruned_overlap_area(dx, dy, s0, s1, area)) return area < 0 ? 0.0 : area;
  return clipped_overlap_area(dx, dy, s0, s1);
}

bool WindowGeometry::pruned_overlap_area(double dx, double dy, std::vector<double>& s0,
                                         std::vector<double>& s1, double& area) const {
  const std::size_t c = centred_x.size();
  if (is_rectangle) {
    area = box_overlap(*this, dx, dy);
    return true;
  }
  if (c < 3) {
    area = 0;
    return true;
  }
  std::vector<double>& off = s0;
  off.resize(c);
  for (std::size_t j = 0; j < c; ++j) {
    const double shift = normal_x[j] * dx + normal_y[j] * dy;
    off[j] = normal_x[j] * centred_x[j] + normal_y[j] * centred_y[j] + std::min(0.0, shift);
  }
  // Half-plane intersection over lines already in angular order, with a
  // deque of line indices (held as doubles, exact at these sizes).
  std::vector<double>& dq = s1;
  dq.resize(c);
  bool sound = true;
  auto line = [&](std::ptrdiff_t q) { return static_cast<std::size_t>(dq[static_cast<std::size_t>(q)]); };
  // Meeting point of lines a and b (b after a by less than half a turn) as
  // numerators over a positive determinant, so that the side tests need no
  // division.
  auto meet = [&](std::size_t a, std::size_t b, double& nx, double& ny, double& det) {
    det = normal_x[a] * normal_y[b] - normal_y[a] * normal_x[b];
    if (!(det > 0)) sound = false;
    nx = normal_y[b] * off[a] - off[b] * normal_y[a];
    ny = off[b] * normal_x[a] - normal_x[b] * off[a];
  };
  auto outside = [&](std::size_t k, std::size_t a, std::size_t b) {
    double nx, ny, det;
    meet(a, b, nx, ny, det);
    return sound && normal_x[k] * nx + normal_y[k] * ny > off[k] * det;
  };
  std::ptrdiff_t head = 0, tail = 0;
  for (std::size_t k = 0; k < c && sound; ++k) {
    while (tail - head >= 2 && outside(k, line(tail - 2), line(tail - 1))) --tail;
    while (tail - head >= 2 && outside(k, line(head), line(head + 1))) ++head;
    dq[static_cast<std::size_t>(tail++)] = static_cast<double>(k);
  }
  while (sound && tail - head >= 3 && outside(line(head), line(tail - 2), line(tail - 1))) --tail;
  while (sound && tail - head >= 3 && outside(line(tail - 1), line(head), line(head + 1))) ++head;
  if (!sound || tail - head < 3) return false;
  // The polygon of the kept lines must keep every edge's direction, as on
  // the offset route; anything else goes to clipping.
  const std::ptrdiff_t n = tail - head;
  double s = 0, px = 0, py = 0;
  for (std::ptrdiff_t q = 0; q <= n; ++q) {
    const std::size_t a = line(head + q % n), b = line(head + (q + 1) % n);
    double vx, vy, det;
    meet(a, b, vx, vy, det);
    vx /= det;
    vy /= det;
    if (q > 0) {
      if (!((vx - px) * edge_x[a] + (vy - py) * edge_y[a] >= 0)) return false;
      s += px * vy - vx * py;
    }
    px = vx;
    py = vy;
  }
  if (!sound) return false;
  area = s / 2;
  return true;
}

bool WindowGeometry::offset_overlap_area(double dx, double dy, std::vector<double>& s0,
                                         std::vector<double>& s1, std::vector<double>& s2,
                                         double& area) const {
  if (is_rectangle) {
    area = box_overlap(*this, dx, dy);
    return true;
  }
  const std::size_t c = centred_x.size();
  // One or two vertices bound no area, and their normals are not finite.
  if (c < 3) {
    area = 0;
    return true;
  }
  // W and W + d share the edge normals, so their intersection is bounded by
  // the lines n_j . p = c_j with the tighter offset of each pair.
  std::vector<double>& off = s0;
  std::vector<double>& vx = s1;
  std::vector<double>& vy = s2;
  off.resize(c);
  vx.resize(c);
  vy.resize(c);
  for (std::size_t j = 0; j < c; ++j) {
    const double shift = normal_x[j] * dx + normal_y[j] * dy;
    off[j] = normal_x[j] * centred_x[j] + normal_y[j] * centred_y[j] + std::min(0.0, shift);
  }
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t k = (j + 1) % c;
    vx[j] = (normal_y[k] * off[j] - off[k] * normal_y[j]) / normal_cross[j];
    vy[j] = (off[k] * normal_x[j] - normal_x[k] * off[j]) / normal_cross[j];
  }
  // Every edge must keep its direction; one that vanished or turned round
  // means some lines no longer bound the intersection.
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t p = (j + c - 1) % c;
    if (!((vx[j] - vx[p]) * edge_x[j] + (vy[j] - vy[p]) * edge_y[j] >= 0)) return false;
  }
  double s = 0;
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t k = (j + 1) % c;
    s += vx[j] * vy[k] - vx[k] * vy[j];
  }
  area = s / 2;
  return true;
}

double WindowGeometry::clipped_overlap_area(double dx, double dy, std::vector<double>& s0,
                                            std::vector<double>& s1) const {
  if (is_rectangle) return box_overlap(*this, dx, dy);
  const std::size_t c = centred_x.size();
  if (c < 3) return 0;
  // Sutherland-Hodgman: the translate, interleaved (x, y), clipped against
  // each edge's half-plane of the window in turn.
  std::vector<double>* poly = &s0;
  std::vector<double>* next = &s1;
  poly->resize(2 * c);
  for (std::size_t j = 0; j < c; ++j) {
    (*poly)[2 * j] = centred_x[j] + dx;
    (*poly)[2 * j + 1] = centred_y[j] + dy;
  }
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t nv = poly->size() / 2;
    if (nv == 0) return 0;
    const double nx = normal_x[j], ny = normal_y[j];
    const double h = nx * centred_x[j] + ny * centred_y[j];
    next->clear();
    for (std::size_t i = 0; i < nv; ++i) {
      const std::size_t k = (i + 1) % nv;
      const double px = (*poly)[2 * i], py = (*poly)[2 * i + 1];
      const double qx = (*poly)[2 * k], qy = (*poly)[2 * k + 1];
      const double K = nx * px + ny * py - h;
      const double G = nx * qx + ny * qy - h;
      if (K <= 0) {
        next->push_back(px);
        next->push_back(py);
      }
      if ((K <= 0) != (G <= 0)) {
        const double t = K / (K - G);
        next->push_back(px + (qx - px) * t);
        next->push_back(py + (qy - py) * t);
      }
    }
    std::swap(poly, next);
  }
  if (poly->empty()) return 0;
  return std::fabs(shoelace_interleaved(*poly)) / 2;
}

double disc_polygon_area(const double* x_begin, const double* x_end, const double* y_begin,
                         double cx, double cy, double r) {
  const std::size_t c = static_cast<std::size_t>(x_end - x_begin);
  const double r2 = r * r;
  double sum = 0;
  for (std::size_t i = 0; i < c; ++i) {
    const std::size_t k = (i + 1) % c;
    const double px = x_begin[i] - cx, py = y_begin[i] - cy;
    const double qx = x_begin[k] - cx, qy = y_begin[k] - cy;
    const double ddx = qx - px, ddy = qy - py;
    const double e = ddx * ddx + ddy * ddy;
    if (e == 0) continue;
    const double g = px * ddx + py * ddy;
    const double disc = g * g - (px * px + py * py - r2) * e;
    // An edge whose line misses the disc, or whose crossings both lie beyond
    // one end, is one sector: the pieces of the split would add up to it.
    if (!(disc > 0)) {
      sum += sector_area(px, py, qx, qy, r2);
      continue;
    }
    const double m = std::sqrt(disc);
    const double t1 = std::min(1.0, std::max(0.0, (-g - m) / e));
    const double t2 = std::min(1.0, std::max(0.0, (m - g) / e));
    if (t1 >= 1 || t2 <= 0) {
      sum += sector_area(px, py, qx, qy, r2);
      continue;
    }
    const double ax = px + t1 * ddx, ay = py + t1 * ddy;
    const double bx = px + t2 * ddx, by = py + t2 * ddy;
    if (t1 > 0) sum += piece_area(px, py, ax, ay, r2);
    sum += piece_area(ax, ay, bx, by, r2);
    if (t2 < 1) sum += piece_area(bx, by, qx, qy, r2);
  }
  return std::fabs(sum);
}

double WindowGeometry::disc_area(double cx, double cy, double r) const {
  if (vertex_x.empty()) return 0;
  if (is_rectangle) {
    if (cx - vertex_x[0] >= r && vertex_x[1] - cx >= r && cy - vertex_y[0] >= r &&
        vertex_y[2] - cy >= r)
      return kPi * r * r;
  } else {
    bool inside = true;
    for (std::size_t j = 0; j < normal_x.size() && inside; ++j)
      inside = normal_x[j] * (cx - vertex_x[j]) + normal_y[j] * (cy - vertex_y[j]) <= -r;
    if (inside) return kPi * r * r;
  }
  return disc_polygon_area(vertex_x.data(), vertex_x.data() + vertex_x.size(), vertex_y.data(),
                           cx, cy, r);
}

std::vector<WindowGeometry> Dataset::make_windows(Window window) const {
  const int B = n_images();
  std::vector<WindowGeometry> out(static_cast<std::size_t>(B));
  for (int m = 0; m < B; ++m) {
    const int s = image_offsets[m];
    out[m] = window_geometry(x.data() + s, y.data() + s,
                             static_cast<std::size_t>(image_offsets[m + 1] - s), window);
  }
  return out;
}

void Dataset::build_windows(Window window) { windows = make_windows(window); }

std::vector<double> Dataset::image_areas(Window window) const {
  const int B = n_images();
  std::vector<double> out(static_cast<std::size_t>(B));
  for (int m = 0; m < B; ++m) {
    const int s = image_offsets[m];
    out[m] = window_area(x.data() + s, y.data() + s,
                         static_cast<std::uint64_t>(image_offsets[m + 1] - s), window);
  }
  return out;
}

}  // namespace raravuzi
