// The disc-area paths against each other: the distance tests and the cap of
// the convex fast path must give what clipping gives for the same window.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pairwise/core/disc_area.h"

using talvo::Pt;

namespace {

const std::vector<Pt> kPentagon = {{0, 0}, {8, -1}, {11, 4}, {5, 9}, {-2, 5}};

std::vector<double> areas(const std::vector<double>& x, const std::vector<double>& y, double r,
                          int N, const std::vector<std::vector<Pt>>& window) {
  std::vector<double> out(x.size(), -1.0);
  talvo::discAreas(x.data(), y.data(), x.size(), r, N, window, out.data());
  return out;
}

}  // namespace

TEST(DiscAreas, FastPathAgreesWithClipping) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> ux(-4, 14), uy(-4, 12);
  std::vector<double> x(400), y(400);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = ux(gen);
    y[i] = uy(gen);
  }
  // An empty second polygon adds nothing but sends every point to clipping.
  const std::vector<std::vector<Pt>> fast = {kPentagon}, clipped = {kPentagon, {}};
  for (int N : {3, 4, 5, 6, 7, 12, 128})
    for (double r : {0.7, 2.5, 6.0}) {
      const std::vector<double> a = areas(x, y, r, N, fast), b = areas(x, y, r, N, clipped);
      for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-11 * r * r) << "N = " << N << ", r = " << r << ", point " << i;
    }
}

TEST(DiscAreas, NoPointWritesNothing) {
  double sentinel = -1;
  talvo::discAreas(nullptr, nullptr, 0, 1.0, 16, {kPentagon}, &sentinel);
  EXPECT_EQ(sentinel, -1);
}

TEST(ClipHalfPlane, KeepsTheLeftSideAndVerticesOnTheLine) {
  const std::vector<Pt> square = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  std::vector<Pt> out;
  // Left of the upward line x = 1: the square's left half.
  talvo::clipHalfPlane(square, out, {1, -5}, {1, 5});
  EXPECT_DOUBLE_EQ(talvo::polygonArea(out), 2.0);
  for (const Pt& p : out) EXPECT_LE(p.x, 1.0);
  // A line through two vertices keeps them (the crossings found there repeat
  // them, which adds no area).
  talvo::clipHalfPlane(square, out, {0, 0}, {2, 2});
  EXPECT_DOUBLE_EQ(talvo::polygonArea(out), 2.0);
  for (const Pt& p : out) EXPECT_GE(p.y, p.x);
  talvo::clipHalfPlane({}, out, {0, 0}, {1, 0});
  EXPECT_TRUE(out.empty());
}

TEST(PolygonArea, SignFollowsOrientation) {
  const std::vector<Pt> ccw = {{0, 0}, {3, 0}, {3, 2}, {0, 2}};
  const std::vector<Pt> cw(ccw.rbegin(), ccw.rend());
  EXPECT_DOUBLE_EQ(talvo::polygonArea(ccw), 6.0);
  EXPECT_DOUBLE_EQ(talvo::polygonArea(cw), -6.0);
  EXPECT_EQ(talvo::polygonArea({}), 0.0);
}
