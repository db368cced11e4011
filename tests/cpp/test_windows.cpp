#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "index/dataset.h"
#include "index/windows.h"

using raravuzi::Dataset;
using raravuzi::Window;
using raravuzi::WindowGeometry;

namespace {

constexpr double kPi = 3.141592653589793;

WindowGeometry convex_of(const std::vector<double>& x, const std::vector<double>& y) {
  return raravuzi::window_geometry(x.data(), y.data(), x.size(), Window::convex);
}

// Area of the disc inside a polygon by integrating the chord lengths of a
// convex polygon across the disc (midpoint rule on vertical lines).
double disc_area_by_chords(const WindowGeometry& w, double cx, double cy, double r, int steps) {
  double total = 0;
  const double h = 2 * r / steps;
  const std::size_t c = w.vertex_x.size();
  for (int s = 0; s < steps; ++s) {
    const double u = -r + (s + 0.5) * h;
    const double xv = cx + u;
    const double half = std::sqrt(std::max(0.0, r * r - u * u));
    // The polygon's vertical extent at xv.
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t j = 0; j < c; ++j) {
      const std::size_t k = (j + 1) % c;
      const double x0 = w.vertex_x[j], x1 = w.vertex_x[k];
      if ((xv - x0) * (xv - x1) > 0 || x0 == x1) continue;
      const double t = (xv - x0) / (x1 - x0);
      const double yv = w.vertex_y[j] + t * (w.vertex_y[k] - w.vertex_y[j]);
      lo = std::min(lo, yv);
      hi = std::max(hi, yv);
    }
    if (!(hi > lo)) continue;
    const double a = std::max(lo, cy - half), b = std::min(hi, cy + half);
    if (b > a) total += (b - a) * h;
  }
  return total;
}

}  // namespace

TEST(ConvexHull, DropsInnerCollinearAndRepeatedPoints) {
  // Unit square corners given out of order, a centre point, an edge midpoint
  // and a repeated corner: the hull is the 4 corners from (0, 0).
  const std::vector<double> x = {1, 0, 0.5, 1, 0, 0.5, 1};
  const std::vector<double> y = {1, 0, 0.5, 0, 1, 0, 1};
  const auto h = raravuzi::convex_hull_indices(x.data(), y.data(), x.size());
  ASSERT_EQ(h.size(), 4u);
  const double ex[] = {0, 1, 1, 0}, ey[] = {0, 0, 1, 1};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(x[h[j]], ex[j]);
    EXPECT_EQ(y[h[j]], ey[j]);
  }
  const std::vector<double> lx = {0, 2, 1}, ly = {0, 2, 1};
  EXPECT_EQ(raravuzi::convex_hull_indices(lx.data(), ly.data(), 3).size(), 2u);
  EXPECT_EQ(raravuzi::window_area(lx.data(), ly.data(), 3, Window::convex), 0.0);
  EXPECT_EQ(raravuzi::window_area(lx.data(), ly.data(), 3, Window::rectangle), 4.0);
}

TEST(TranslatedOverlap, BothRoutesAgreeOnRandomHulls) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> s0, s1, s2;
  int by_offsets = 0, refused = 0, by_pruning = 0;
  for (int rep = 0; rep < 300; ++rep) {
    const int n = 3 + rep % 40;
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
      x[i] = 100 * u(gen);
      y[i] = 40 * u(gen);
    }
    // Every third window: many short edges on an ellipse, most of which
    // vanish under a translate.
    if (rep % 3 == 0) {
      x.resize(200);
      y.resize(200);
      for (int i = 0; i < 200; ++i) {
        const double a = 2 * kPi * u(gen);
        x[i] = 50 + 50 * std::cos(a);
        y[i] = 20 + 20 * std::sin(a);
      }
    }
    const WindowGeometry w = convex_of(x, y);
    for (int k = 0; k < 20; ++k) {
      const double scale = (k % 4 == 0) ? 100 : (k % 4 == 1 ? 20 : 2);
      const double dx = scale * (2 * u(gen) - 1), dy = scale * 0.4 * (2 * u(gen) - 1);
      const double clipped = w.clipped_overlap_area(dx, dy, s0, s1);
      double fast = -1;
      if (w.offset_overlap_area(dx, dy, s0, s1, s2, fast)) {
        ++by_offsets;
        EXPECT_NEAR(fast, clipped, 1e-9 * w.area) << rep << " " << dx << " " << dy;
      } else {
        ++refused;
      }
      double pruned = -1;
      if (w.pruned_overlap_area(dx, dy, s0, s1, pruned)) {
        ++by_pruning;
        EXPECT_NEAR(pruned, clipped, 1e-9 * w.area) << rep << " " << dx << " " << dy;
      }
      EXPECT_NEAR(w.translated_overlap_area(dx, dy, s0, s1, s2), clipped, 1e-9 * w.area);
      EXPECT_LE(clipped, w.area * (1 + 1e-12));
    }
    double same = 0;
    ASSERT_TRUE(w.offset_overlap_area(0, 0, s0, s1, s2, same));
    EXPECT_NEAR(same, w.area, 1e-10 * w.area);
  }
  // Both routes must have been taken for the comparison to mean anything.
  EXPECT_GT(by_offsets, 1000);
  EXPECT_GT(refused, 100);
  EXPECT_GT(by_pruning, by_offsets);
}

TEST(TranslatedOverlap, RectangleAndFarTranslates) {
  const std::vector<double> x = {0, 10, 3}, y = {0, 4, 1};
  const WindowGeometry box = raravuzi::window_geometry(x.data(), y.data(), 3, Window::rectangle);
  std::vector<double> s0, s1, s2;
  EXPECT_EQ(box.translated_overlap_area(3, -1, s0, s1, s2), 21.0);
  EXPECT_EQ(box.translated_overlap_area(-10, 0, s0, s1, s2), 0.0);
  // A triangle moved beyond its width: the edge lines cross over, and the
  // clipping route gives an empty overlap.
  const WindowGeometry tri = convex_of({0, 4, 0}, {0, 0, 3});
  double a = -1;
  EXPECT_FALSE(tri.offset_overlap_area(5, 0, s0, s1, s2, a));
  EXPECT_EQ(tri.translated_overlap_area(5, 0, s0, s1, s2), 0.0);
  // A half-width shift of the right triangle leaves a similar triangle of
  // half the legs: a quarter of the area.
  EXPECT_NEAR(tri.translated_overlap_area(2, 0, s0, s1, s2), 6.0 / 4, 1e-12);
}

TEST(TranslatedOverlap, TouchingTranslatesAreNeverNegative) {
  // Parallelograms translated by a whole edge vector, or by the difference
  // of the two, only touch themselves: the overlap is 0, and a rounding
  // error below 0 would turn the capped edge factor into a huge negative one.
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> u(-9, 9);
  std::vector<double> s0, s1, s2;
  int shapes = 0;
  while (shapes < 2000) {
    const double ax = u(gen) / 10.0 + u(gen), ay = u(gen), bx = u(gen), by = u(gen) / 10.0 + u(gen);
    if (!(ax * by - ay * bx > 0)) continue;
    ++shapes;
    const WindowGeometry w = convex_of({0, ax, ax + bx, bx}, {0, ay, ay + by, by});
    const double shifts[][2] = {{ax, ay}, {-ax, -ay}, {bx, by}, {-bx, -by}, {bx - ax, by - ay},
                                {ax - bx, ay - by}};
    for (const auto& d : shifts) {
      const double a = w.translated_overlap_area(d[0], d[1], s0, s1, s2);
      EXPECT_GE(a, 0.0) << ax << " " << ay << " " << bx << " " << by;
      EXPECT_LE(a, 1e-12 * w.area);
    }
  }
}

TEST(DiscArea, KnownCasesAndChordIntegration) {
  const WindowGeometry sq = convex_of({0, 10, 10, 0}, {0, 0, 10, 10});
  const std::vector<double>& vx = sq.vertex_x;
  const std::vector<double>& vy = sq.vertex_y;
  auto poly = [&](double cx, double cy, double r) {
    return raravuzi::disc_polygon_area(vx.data(), vx.data() + vx.size(), vy.data(), cx, cy, r);
  };
  EXPECT_NEAR(poly(5, 5, 2), kPi * 4, 1e-12);
  EXPECT_NEAR(poly(0, 0, 2), kPi, 1e-12);
  EXPECT_NEAR(poly(5, 5, 100), 100, 1e-10);
  // Reversed vertex order gives the same area.
  std::vector<double> rx(vx.rbegin(), vx.rend()), ry(vy.rbegin(), vy.rend());
  EXPECT_NEAR(raravuzi::disc_polygon_area(rx.data(), rx.data() + 4, ry.data(), 1, 3, 2.5),
              poly(1, 3, 2.5), 1e-12);
  // Disc half across an edge: exactly half the disc.
  EXPECT_NEAR(poly(5, 0, 3), kPi * 9 / 2, 1e-12);

  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (int rep = 0; rep < 40; ++rep) {
    std::vector<double> x(12), y(12);
    for (int i = 0; i < 12; ++i) {
      x[i] = 50 * u(gen);
      y[i] = 30 * u(gen);
    }
    const WindowGeometry w = convex_of(x, y);
    const double cx = 50 * u(gen), cy = 30 * u(gen), r = 1 + 15 * u(gen);
    const double got = w.disc_area(cx, cy, r);
    EXPECT_NEAR(got, disc_area_by_chords(w, cx, cy, r, 200000), 1e-6 * kPi * r * r);
    // The inside shortcut and the edge walk agree.
    EXPECT_NEAR(got, raravuzi::disc_polygon_area(w.vertex_x.data(),
                                                 w.vertex_x.data() + w.vertex_x.size(),
                                                 w.vertex_y.data(), cx, cy, r),
                1e-12 * kPi * r * r);
  }
}

TEST(Context, RefusedBuildChangesNothing) {
  // Two images of 3 cells, types 0..2.
  Dataset d({0, 1, 2, 0, 1, 0}, {0, 0, 0, 0, 0, 1}, {0, 1, 2, 0, 0, 1}, {0, 3, 6}, 3);
  d.build_radius_index(1.5);
  d.build_context({1}, Window::convex, true);
  const auto ctx = d.in_context;
  const auto counts = d.context_count;
  const auto areas = d.context_area;
  const auto n_windows = d.windows.size();
  const double area0 = d.windows[0].area;
  EXPECT_THROW(d.build_context({0, 5}, Window::rectangle, true), std::invalid_argument);
  EXPECT_EQ(d.in_context, ctx);
  EXPECT_EQ(d.context_count, counts);
  EXPECT_EQ(d.context_area, areas);
  ASSERT_EQ(d.windows.size(), n_windows);
  EXPECT_EQ(d.windows[0].area, area0);
  EXPECT_FALSE(d.windows[0].is_rectangle);
}
