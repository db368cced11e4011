// The edge-bending hull against a brute-force version of the same bending
// rules written here with plain scans in place of both R-trees, on distinct
// points of a 1/16 grid (exact determinants); and the geometry of its rings:
// closed, clockwise, simple and, where the brute force contains every point,
// containing.
//
// The tree search does not always meet candidates in distance order: the
// distance from an edge (a, b) to the box of a leaf that holds one point q
// (below the root)
// comes out as |a - q|^2, not the distance from q to the edge (the
// closest-point method fixes s = 0 when the box side has no length), so such
// a leaf is opened late, or pruned when |a - q|^2 exceeds the bound. The
// brute force takes that into account: it keeps a point tree of its own,
// loaded and thinned as the hull's, only to learn which points are alone in
// their leaf. Where two acceptable points tie, its result is marked
// uncertain and the ring is not compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pairwise/core/concave_hull.h"
#include "pairwise/core/concave_rtree.h"

namespace {

using concave::Ring;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Pts {
  std::vector<double> x, y;
};

// Distinct points on the grid of 1/16 in [0, 64]^2: every coordinate
// difference and product below is exact.
Pts grid_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, 1024);
  std::set<std::pair<int, int>> seen;
  Pts p;
  while (static_cast<int>(p.x.size()) < n) {
    const int a = u(rng), b = u(rng);
    if (!seen.insert({a, b}).second) continue;
    p.x.push_back(a / 16.0);
    p.y.push_back(b / 16.0);
  }
  return p;
}

int sign(double v) { return (v > 0) - (v < 0); }

// (ay - cy)(bx - cx) - (ax - cx)(by - cy); exact on the grid.
int orient(const Pts& p, int a, int b, int c) {
  return sign((p.y[a] - p.y[c]) * (p.x[b] - p.x[c]) - (p.x[a] - p.x[c]) * (p.y[b] - p.y[c]));
}

double seg_dist(const Pts& p, int q, int s1, int s2) {
  double x = p.x[s1], y = p.y[s1];
  const double dx = p.x[s2] - x, dy = p.y[s2] - y;
  if (dx != 0 || dy != 0) {
    const double t = ((p.x[q] - x) * dx + (p.y[q] - y) * dy) / (dx * dx + dy * dy);
    if (t > 1) {
      x = p.x[s2];
      y = p.y[s2];
    } else if (t > 0) {
      x += dx * t;
      y += dy * t;
    }
  }
  return (p.x[q] - x) * (p.x[q] - x) + (p.y[q] - y) * (p.y[q] - y);
}

double dist2(const Pts& p, int a, int b) {
  return (p.x[a] - p.x[b]) * (p.x[a] - p.x[b]) + (p.y[a] - p.y[b]) * (p.y[a] - p.y[b]);
}

// Convex hull clockwise (y up) from the leftmost-lowest point, by gift
// wrapping: the next vertex is the one with every other point to its right,
// the farthest of collinear ones.
std::vector<int> gift_wrap(const Pts& p) {
  const int n = static_cast<int>(p.x.size());
  int start = 0;
  for (int i = 1; i < n; ++i)
    if (p.x[i] < p.x[start] || (p.x[i] == p.x[start] && p.y[i] < p.y[start])) start = i;
  std::vector<int> hull;
  int cur = start;
  do {
    hull.push_back(cur);
    int next = -1;
    for (int q = 0; q < n; ++q) {
      if (q == cur) continue;
      if (next < 0) {
        next = q;
        continue;
      }
      // orient(cur, next, q) = -1: q lies left of cur -> next, so it wraps tighter.
      const int o = orient(p, cur, next, q);
      if (o == -1 || (o == 0 && dist2(p, cur, q) > dist2(p, cur, next))) next = q;
    }
    cur = next;
  } while (cur != start && static_cast<int>(hull.size()) <= n);
  return hull;
}

struct BruteResult {
  Ring ring;
  bool uncertain = false;  // two acceptable points at the same search key
};

BruteResult brute_hull(const Pts& p, double concavity, double threshold) {
  const int n = static_cast<int>(p.x.size());
  std::vector<int> point, prev, next;
  std::vector<bool> free(n, true);
  const auto add_after = [&](int pt, int after) {
    const int id = static_cast<int>(point.size());
    point.push_back(pt);
    prev.push_back(id);
    next.push_back(id);
    if (after >= 0) {
      prev[id] = after;
      next[id] = next[after];
      prev[next[after]] = id;
      next[after] = id;
    }
    return id;
  };
  concave::detail::RTree tree(concave::detail::EntrySource{&p.x, &p.y, nullptr});
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  tree.load(all);
  std::vector<bool> lonely(n);
  const auto find_lonely = [&]() {
    std::vector<const concave::detail::RNode*> stack{tree.root()};
    while (!stack.empty()) {
      const auto* node = stack.back();
      stack.pop_back();
      for (const auto* c : node->children) stack.push_back(c);
      for (int e : node->items) lonely[e] = node != tree.root() && node->items.size() == 1;
    }
  };
  std::deque<int> queue;
  int last = -1;
  for (int h : gift_wrap(p)) {
    tree.remove(h);
    free[h] = false;
    last = add_after(h, last);
    queue.push_back(last);
  }
  const auto crosses_nothing = [&](int a, int b) {
    for (int e = 0; e < static_cast<int>(point.size()); ++e) {
      const int p1 = point[e], q1 = point[next[e]];
      if (p1 == b || q1 == a) continue;
      if ((orient(p, p1, q1, a) == 1) != (orient(p, p1, q1, b) == 1) &&
          (orient(p, a, b, p1) == 1) != (orient(p, a, b, q1) == 1))
        return false;
    }
    return true;
  };
  BruteResult out;
  const double sq_conc = concavity * concavity, sq_thr = threshold * threshold;
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    const int a = point[node], b = point[next[node]];
    const double sq_len = dist2(p, a, b);
    if (sq_len < sq_thr) continue;
    const double max_sq = sq_len / sq_conc;
    const int before = point[prev[node]], after = point[next[next[node]]];
    // Search keys: the distance to the edge, or |a - q|^2 for a point alone
    // in its leaf; a key above the bound is never reached.
    find_lonely();
    std::vector<std::pair<double, int>> cand;
    for (int q = 0; q < n; ++q) {
      if (!free[q]) continue;
      const double key = lonely[q] ? dist2(p, a, q) : seg_dist(p, q, a, b);
      if (!(key > max_sq)) cand.push_back({key, q});
    }
    std::sort(cand.begin(), cand.end());
    const auto acceptable = [&](int q) {
      const double d = seg_dist(p, q, a, b);
      return d < seg_dist(p, q, before, a) && d < seg_dist(p, q, b, after) && crosses_nothing(a, q) &&
             crosses_nothing(b, q);
    };
    int found = -1;
    for (std::size_t k = 0; k < cand.size(); ++k) {
      if (!acceptable(cand[k].second)) continue;
      found = cand[k].second;
      for (std::size_t m = k + 1; m < cand.size() && cand[m].first == cand[k].first; ++m)
        if (acceptable(cand[m].second)) out.uncertain = true;
      break;
    }
    if (found >= 0 && std::min(dist2(p, found, a), dist2(p, found, b)) <= max_sq) {
      queue.push_back(node);
      queue.push_back(add_after(found, node));
      free[found] = false;
      tree.remove(found);
    }
  }
  int cur = last;
  do {
    out.ring.push_back({p.x[point[cur]], p.y[point[cur]]});
    cur = next[cur];
  } while (cur != last);
  out.ring.push_back(out.ring.front());
  return out;
}

// ---- geometry of rings, exact on the grid ----------------------------------

double ring_area2(const Ring& r) {
  double a = 0;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) a += r[i][0] * r[i + 1][1] - r[i + 1][0] * r[i][1];
  return a;
}

int orient_pts(const std::array<double, 2>& a, const std::array<double, 2>& b,
               const std::array<double, 2>& c) {
  return sign((a[1] - c[1]) * (b[0] - c[0]) - (a[0] - c[0]) * (b[1] - c[1]));
}

bool on_segment(const std::array<double, 2>& a, const std::array<double, 2>& b,
                const std::array<double, 2>& q) {
  return orient_pts(a, b, q) == 0 && std::min(a[0], b[0]) <= q[0] && q[0] <= std::max(a[0], b[0]) &&
         std::min(a[1], b[1]) <= q[1] && q[1] <= std::max(a[1], b[1]);
}

bool segments_meet(const std::array<double, 2>& a, const std::array<double, 2>& b,
                   const std::array<double, 2>& c, const std::array<double, 2>& d) {
  const int o1 = orient_pts(a, b, c), o2 = orient_pts(a, b, d), o3 = orient_pts(c, d, a),
            o4 = orient_pts(c, d, b);
  if (o1 != o2 && o3 != o4 && o1 * o2 <= 0 && o3 * o4 <= 0 && (o1 != 0 || o2 != 0)) return true;
  return on_segment(a, b, c) || on_segment(a, b, d) || on_segment(c, d, a) || on_segment(c, d, b);
}

// No two edges meet except neighbours at their shared end (and those do not
// fold back onto each other).
bool is_simple(const Ring& r) {
  const std::size_t m = r.size() - 1;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) {
      const bool adjacent = j == i + 1 || (i == 0 && j == m - 1);
      if (!adjacent) {
        if (segments_meet(r[i], r[i + 1], r[j], r[j + 1])) return false;
      } else if (m > 2) {
        const auto& shared = j == i + 1 ? r[j] : r[i];
        const auto& u = j == i + 1 ? r[i] : r[i + 1];
        const auto& v = j == i + 1 ? r[j + 1] : r[j];
        if (orient_pts(u, shared, v) == 0 && (on_segment(shared, u, v) || on_segment(shared, v, u)))
          return false;
      }
    }
  return true;
}

bool contains_all(const Ring& r, const Pts& p) {
  for (std::size_t k = 0; k < p.x.size(); ++k) {
    const std::array<double, 2> q{p.x[k], p.y[k]};
    bool on = false, inside = false;
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      const auto &a = r[i], &b = r[i + 1];
      if (on_segment(a, b, q)) on = true;
      if ((a[1] > q[1]) != (b[1] > q[1])) {
        // q left of the crossing point, compared exactly by cross-multiplying
        const double lhs = (q[0] - a[0]) * (b[1] - a[1]);
        const double rhs = (b[0] - a[0]) * (q[1] - a[1]);
        if ((b[1] > a[1]) ? lhs < rhs : lhs > rhs) inside = !inside;
      }
    }
    if (!on && !inside) return false;
  }
  return true;
}

TEST(ConcaveHull, MatchesTheBruteForceBendingBitForBit) {
  int compared = 0, total = 0, contained = 0;
  for (int n : {5, 12, 40, 150, 600}) {
    for (double concavity : {0.0, 1.0, 2.0, 3.5}) {
      for (double threshold : {0.0, 6.0}) {
        for (unsigned seed = 1; seed <= (n >= 600 ? 2u : 6u); ++seed) {
          ++total;
          const Pts p = grid_points(n, seed * 131 + n);
          const BruteResult want = brute_hull(p, concavity, threshold);
          const Ring got = concave::concave_hull(p.x, p.y, concavity, threshold);
          SCOPED_TRACE("n " + std::to_string(n) + " concavity " + std::to_string(concavity) +
                       " threshold " + std::to_string(threshold) + " seed " + std::to_string(seed));
          ASSERT_GE(got.size(), 4u);
          EXPECT_EQ(got.front(), got.back());
          EXPECT_LT(ring_area2(got), 0) << "not clockwise";
          EXPECT_TRUE(is_simple(got));
          if (want.uncertain) continue;
          ++compared;
          ASSERT_EQ(got, want.ring);
          if (contains_all(want.ring, p)) {
            ++contained;
            EXPECT_TRUE(contains_all(got, p));
          }
        }
      }
    }
  }
  EXPECT_GE(compared, total * 3 / 4);
  EXPECT_GT(contained, 0);
}

// The brute force itself: on a fixture drawn by hand it bends as expected.
TEST(ConcaveHull, BruteForceBendsTheSquare) {
  const Pts p{{0, 1, 1, 0, 0.5}, {0, 0, 1, 1, 0.125}};
  const Ring want = {{1, 0}, {0.5, 0.125}, {0, 0}, {0, 1}, {1, 1}, {1, 0}};
  EXPECT_EQ(brute_hull(p, 1, 0).ring, want);
  EXPECT_EQ(concave::concave_hull(p.x, p.y, 1, 0), want);
}

struct SmallCase {
  const char* name;
  std::vector<double> x, y;
  double concavity, threshold;
  Ring want;
};

TEST(ConcaveHull, SmallCasesAndConventions) {
  const std::vector<double> sx = {0, 1, 1, 0}, sy = {0, 0, 1, 1};
  const Ring square = {{1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}};
  const Ring bent = {{1, 0}, {0.5, 0.1}, {0, 0}, {0, 1}, {1, 1}, {1, 0}};
  const std::vector<double> px = {0, 1, 1, 0, 0.5}, py = {0, 0, 1, 1, 0.1};
  const std::vector<SmallCase> cases = {
      {"one point", {5}, {5}, 2, 0, {{5, 5}, {5, 5}, {5, 5}}},
      {"two points", {0, 3}, {1, 1}, 2, 0, {{3, 1}, {0, 1}, {3, 1}}},
      {"repeated point", {2, 2, 2}, {1, 1, 1}, 0, 0, {{2, 1}, {2, 1}, {2, 1}}},
      {"square", sx, sy, 2, 0, square},
      {"bent at concavity 1", px, py, 1, 0, bent},
      {"0.26 > 1/4 at concavity 2", px, py, 2, 0, square},
      {"concavity 0 bends", px, py, 0, 0, bent},
      {"negative concavity is 0", px, py, -3, 0, bent},
      {"NaN concavity is 0", px, py, kNaN, 0, bent},
      {"huge concavity: convex", px, py, 1e9, 0, square},
      {"threshold 2 keeps unit edges", px, py, 0, 2, square},
      {"threshold -2 acts as 2", px, py, 0, -2, square},
      {"threshold just below the side", px, py, 0, 0.999, bent},
      {"NaN threshold is 0", px, py, 0, kNaN, bent},
      {"collinear points drop out", {0, 1, 2, 2, 0}, {0, 0, 0, 2, 2}, 1e9, 0,
       {{2, 0}, {0, 0}, {0, 2}, {2, 2}, {2, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(concave::concave_hull(c.x, c.y, c.concavity, c.threshold), c.want) << c.name;
}

TEST(ConcaveHull, RefusesBadInputInOrder) {
  const auto message = [](std::vector<double> x, std::vector<double> y) {
    try {
      concave::concave_hull(x, y, 1, 0);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message({1, 2}, {1}), "concave_hull: x and y differ in length");
  EXPECT_EQ(message({}, {1}), "concave_hull: x and y differ in length");
  EXPECT_EQ(message({}, {}), "concave_hull: no points");
  EXPECT_EQ(message({1, kNaN}, {1, 1}), "concave_hull: non-finite coordinates");
  EXPECT_EQ(message({1, 2}, {1, -inf}), "concave_hull: non-finite coordinates");
}

TEST(ConcaveHull, RepeatedCallsGiveTheSameRing) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 10);
  Pts p;
  for (int i = 0; i < 3000; ++i) {
    p.x.push_back(std::round(g(rng) * 1e4) / 1e4);
    p.y.push_back(std::round(g(rng) * 1e4) / 1e4);
  }
  const Ring first = concave::concave_hull(p.x, p.y, 2, 0);
  EXPECT_EQ(concave::concave_hull(p.x, p.y, 2, 0), first);
  EXPECT_GT(first.size(), 20u);
}

}  // namespace
