// Edge-bending concave hull over a point R-tree (candidate search, best first)
// and a segment R-tree of the ring's edges (crossing test).
#include "pairwise/core/hull_strict_fp.h"
#include "pairwise/core/concave_hull.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

#include "pairwise/core/concave_rtree.h"
#include "pairwise/core/hull_numbers.h"

namespace concave {
namespace detail {
namespace {

// Node and point indices are int; the filtered list of the convex hull holds
// up to n + 4 entries and the ring up to n + 1 nodes.
constexpr long long kMaxPoints = INT_MAX - 4;

double sq_dist(double px, double py, double qx, double qy) {
  const double dx = px - qx, dy = py - qy;
  return dx * dx + dy * dy;
}

// Squared distance from p to the segment p1 p2.
double sq_seg_dist(double px, double py, double x1, double y1, double x2, double y2) {
  // Projects p onto the line through the segment and clamps the parameter t to [0, 1]. A segment
  // whose ends coincide skips the projection and measures to its first end. For p = (1, 1) and the
  // segment (0, 0)-(2, 0), t = 2 / 4 = 0.5, so the closest point is (1, 0) and the result is 1.
  double x = x1, y = y1;
  const double dx = x2 - x, dy = y2 - y;
  if (dx != 0 || dy != 0) {
    const double t = ((px - x) * dx + (py - y) * dy) / (dx * dx + dy * dy);
    if (t > 1) {
      x = x2;
      y = y2;
    } else if (t > 0) {
      x += dx * t;
      y += dy * t;
    }
  }
  const double ex = px - x, ey = py - y;
  return ex * ex + ey * ey;
}

// Squared distance between segments (x0, y0)-(x1, y1) and (x2, y2)-(x3, y3)
// by their closest points.
double sq_seg_seg_dist(double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                       double y3) {
  // Parametrises the segments as (x0, y0) + s u and (x2, y2) + t v. D = a c - b^2 is zero when
  // they are parallel or one is a single point; then s is fixed at 0 and t comes from projecting
  // onto the second segment.
  const double ux = x1 - x0, uy = y1 - y0, vx = x3 - x2, vy = y3 - y2, wx = x0 - x2, wy = y0 - y2;
  const double a = ux * ux + uy * uy, b = ux * vx + uy * vy, c = vx * vx + vy * vy,
               d = ux * wx + uy * wy, e = vx * wx + vy * wy;
  const double D = a * c - b * b;
  double sN, sD = D, tN, tD = D;
  if (D == 0) {
    sN = 0;
    sD = 1;
    tN = e;
    tD = c;
  } else {
    sN = b * e - c * d;
    tN = a * e - b * d;
    // Clamps s to [0, 1] and recomputes t for the clamped end. Below, a clamped t in turn
    // recomputes s on the first segment.
    if (sN < 0) {
      sN = 0;
      tN = e;
      tD = c;
    } else if (sN > sD) {
      sN = sD;
      tN = e + b;
      tD = c;
    }
  }
  if (tN < 0) {
    tN = 0;
    if (-d < 0) {
      sN = 0;
    } else if (-d > a) {
      sN = sD;
    } else {
      sN = -d;
      sD = a;
    }
  } else if (tN > tD) {
    tN = tD;
    if (-d + b < 0) {
      sN = 0;
    } else if (-d + b > a) {
      sN = sD;
    } else {
      sN = -d + b;
      sD = a;
    }
  }
  // A zero numerator gives parameter 0 without dividing. This keeps a zero denominator, from a
  // segment of one point, from producing NaN.
  const double sc = sN == 0 ? 0 : sN / sD;
  const double tc = tN == 0 ? 0 : tN / tD;
  const double cx0 = (1 - sc) * x0 + sc * x1, cy0 = (1 - sc) * y0 + sc * y1;
  const double cx1 = (1 - tc) * x2 + tc * x3, cy1 = (1 - tc) * y2 + tc * y3;
  const double dx = cx1 - cx0, dy = cy1 - cy0;
  return dx * dx + dy * dy;
}

// Zero when an end lies in the box or the segment meets any side; otherwise the least distance to
// the four sides. It is a lower bound on the distance from the segment to any point in the box,
// which is what lets find_candidate prune whole nodes.
double sq_seg_box_dist(double ax, double ay, double bx, double by, const RNode& box) {
  const auto inside = [&](double px, double py) {
    return px >= box.minX && px <= box.maxX && py >= box.minY && py <= box.maxY;
  };
  if (inside(ax, ay) || inside(bx, by)) return 0;
  const double d1 = sq_seg_seg_dist(ax, ay, bx, by, box.minX, box.minY, box.maxX, box.minY);
  if (d1 == 0) return 0;
  const double d2 = sq_seg_seg_dist(ax, ay, bx, by, box.minX, box.minY, box.minX, box.maxY);
  if (d2 == 0) return 0;
  const double d3 = sq_seg_seg_dist(ax, ay, bx, by, box.maxX, box.minY, box.maxX, box.maxY);
  if (d3 == 0) return 0;
  const double d4 = sq_seg_seg_dist(ax, ay, bx, by, box.minX, box.maxY, box.maxX, box.maxY);
  if (d4 == 0) return 0;
  return ref_min(ref_min(d1, d2), ref_min(d3, d4));
}

// Positions in list (point indices) of its convex hull, clockwise with y up;
// collinear and repeated points drop out.
std::vector<int> convex_hull(const std::vector<int>& list, const std::vector<double>& x,
                             const std::vector<double>& y) {
  // Monotone chain over positions sorted by x, then y. upper keeps only turns of sign 1 and lower
  // only -1, so collinear points and duplicates (sign 0) are popped. The returned values index
  // list, not the coordinates.
  const int m = static_cast<int>(list.size());
  if (m < 3) {
    if (m == 0) return {};
    if (m == 1) return {0};
    // Two equal points count as one.
    if (x[list[0]] == x[list[1]] && y[list[0]] == y[list[1]]) return {0};
    return {0, 1};
  }
  std::vector<int> order(m);
  for (int i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const double dx = x[list[a]] - x[list[b]];
    return dx < 0 || (dx == 0 && y[list[a]] - y[list[b]] < 0);
  });
  const auto turn = [&](int p, int q, int r) {
    return orient3_sign(x[list[p]], y[list[p]], x[list[q]], y[list[q]], x[list[r]], y[list[r]]);
  };
  std::vector<int> upper{order[0], order[1]}, lower{order[0], order[1]};
  for (int k = 2; k < m; ++k) {
    const int q = order[k];
    while (upper.size() >= 2 && turn(upper[upper.size() - 2], upper.back(), q) != 1) upper.pop_back();
    upper.push_back(q);
    while (lower.size() >= 2 && turn(lower[lower.size() - 2], lower.back(), q) != -1) lower.pop_back();
    lower.push_back(q);
  }
  std::vector<int> hull = upper;
  // Appends lower in reverse without its two ends, which upper already holds as its first and last
  // entries.
  for (int k = static_cast<int>(lower.size()) - 2; k >= 1; --k) hull.push_back(lower[k]);
  return hull;
}

// An entry is either a tree node, keyed by its box's distance to the edge, or a point, keyed by
// its own distance.
struct HeapItem {
  const RNode* node;  // nullptr for a point
  int point;          // -1 for a node
  double dist;
};

// Binary min-heap on dist; equal distances never move an item.
class CandidateHeap {
 public:
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  const HeapItem& top() const { return items_.front(); }
  void push(const HeapItem& item) {
    items_.push_back(item);
    std::size_t i = items_.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      // Comparing the difference with 0 stops at equal keys, so an item never rises past an equal
      // one.
      if (!(item.dist - items_[parent].dist < 0)) break;
      items_[i] = items_[parent];
      i = parent;
    }
    items_[i] = item;
  }
  HeapItem pop() {
    const HeapItem top = items_.front();
    const HeapItem last = items_.back();
    items_.pop_back();
    const std::size_t n = items_.size();
    if (n > 0) {
      std::size_t i = 0;
      for (;;) {
        const std::size_t l = 2 * i + 1, r = l + 1;
        if (l >= n) break;
        std::size_t best = l;
        // Ties between the two children go to the left one.
        if (r < n && items_[r].dist - items_[l].dist < 0) best = r;
        if (!(items_[best].dist - last.dist < 0)) break;
        items_[i] = items_[best];
        i = best;
      }
      items_[i] = last;
    }
    return top;
  }

 private:
  std::vector<HeapItem> items_;
};

// Holds references to the coordinate vectors, which must outlive it. points_ indexes the points
// not yet on the ring. segments_ indexes ring edges by node index and reads each edge's box from
// nodes_.
class Hull {
 public:
  Hull(const std::vector<double>& x, const std::vector<double>& y)
      : x_(x), y_(y), points_({&x, &y, nullptr}), segments_({nullptr, nullptr, &nodes_}) {}

  Ring run(double concavity, double threshold);

 private:
  int insert_node(int point, int prev);
  void update_bbox(int node);
  int find_candidate(int a, int b, int c, int d, double max_dist);
  bool no_intersections(int a, int b);
  double point_seg_dist(int p, int s1, int s2) const {
    return sq_seg_dist(x_[p], y_[p], x_[s1], y_[s1], x_[s2], y_[s2]);
  }
  double point_dist(int p, int q) const { return sq_dist(x_[p], y_[p], x_[q], y_[q]); }
  int orient(int a, int b, int c) const { return orient3_sign(x_[a], y_[a], x_[b], y_[b], x_[c], y_[c]); }

  const std::vector<double>& x_;
  const std::vector<double>& y_;
  std::vector<HullNode> nodes_;
  RTree points_;
  RTree segments_;
  CandidateHeap heap_;
  std::vector<int> found_;
};

// Appends a node for the point and, when prev is not negative, splices it after prev in the doubly
// linked ring. Nodes link by index rather than pointer, so growth of nodes_ leaves the links
// intact.
int Hull::insert_node(int point, int prev) {
  const int idx = static_cast<int>(nodes_.size());
  nodes_.push_back({point, idx, idx, 0, 0, 0, 0});
  if (prev >= 0) {
    const int next = nodes_[prev].next;
    nodes_[idx].prev = prev;
    nodes_[idx].next = next;
    nodes_[next].prev = idx;
    nodes_[prev].next = idx;
  }
  return idx;
}

// A node's box spans the edge to its next node, so it is stale once next changes. The segment tree
// finds entries by this stored box, hence the remove, update, insert order in run.
void Hull::update_bbox(int node) {
  HullNode& n = nodes_[node];
  const int p = n.point, q = nodes_[n.next].point;
  n.minX = ref_min(x_[p], x_[q]);
  n.minY = ref_min(y_[p], y_[q]);
  n.maxX = ref_max(x_[p], x_[q]);
  n.maxY = ref_max(y_[p], y_[q]);
}

// The point to bend the edge (b, c) through, or -1; a precedes b on the ring
// and d follows c.
int Hull::find_candidate(int a, int b, int c, int d, double max_dist) {
  // Best-first search. Leaves push their points and inner nodes push their children, each keyed by
  // a lower bound on distance; anything beyond max_dist is pruned. A point at the top is no
  // farther from (b, c) than anything not yet expanded, so points are tried nearest first.
  heap_.clear();
  const RNode* node = points_.root();
  for (;;) {
    if (node->leaf) {
      for (int p : node->items) {
        const double dist = point_seg_dist(p, b, c);
        if (!(dist > max_dist)) heap_.push({nullptr, p, dist});
      }
    } else {
      for (const RNode* child : node->children) {
        const double dist = sq_seg_box_dist(x_[b], y_[b], x_[c], y_[c], *child);
        if (!(dist > max_dist)) heap_.push({child, -1, dist});
      }
    }
    while (!heap_.empty() && heap_.top().node == nullptr) {
      const HeapItem item = heap_.pop();
      const int p = item.point;
      const double d0 = point_seg_dist(p, a, b);
      const double d1 = point_seg_dist(p, c, d);
      // Takes a point only if it is strictly nearer to (b, c) than to either neighbouring edge,
      // and neither new edge b p nor c p crosses the ring; otherwise the next nearest point is
      // tried.
      if (item.dist < d0 && item.dist < d1 && no_intersections(b, p) && no_intersections(c, p)) return p;
    }
    if (heap_.empty()) return -1;
    // The loop above drained every point at the top, so this item is a node.
    node = heap_.pop().node;
  }
}

// True when the segment a b crosses no edge of the ring; a touching end counts
// as a crossing unless the edge starts at b or ends at a.
bool Hull::no_intersections(int a, int b) {
  // Only ring edges whose boxes meet the box of a b can cross it. Each side test counts collinear
  // as not-left (orient != 1), so two segments cross when each splits the other's ends into left
  // and not-left.
  const Box q{ref_min(x_[a], x_[b]), ref_min(y_[a], y_[b]), ref_max(x_[a], x_[b]), ref_max(y_[a], y_[b])};
  found_.clear();
  segments_.search(q, found_);
  for (int e : found_) {
    const int p1 = nodes_[e].point, q1 = nodes_[nodes_[e].next].point;
    if (p1 == b || q1 == a) continue;
    if ((orient(p1, q1, a) == 1) != (orient(p1, q1, b) == 1) &&
        (orient(a, b, p1) == 1) != (orient(a, b, q1) == 1))
      return false;
  }
  return true;
}

// Ties keep the first index, since the comparisons are strict. top is the point of least y and
// bottom the point of greatest y.
Ring Hull::run(double concavity, double threshold) {
  const int n = static_cast<int>(x_.size());
  int left = 0, right = 0, top = 0, bottom = 0;
  for (int i = 0; i < n; ++i) {
    if (x_[i] < x_[left]) left = i;
    if (x_[i] > x_[right]) right = i;
    if (y_[i] < y_[top]) top = i;
    if (y_[i] > y_[bottom]) bottom = i;
  }
  // Points strictly inside the extreme quadrilateral cannot be on the hull.
  const int quad[4] = {left, top, right, bottom};
  // filtered starts with the four extremes, then takes every point not strictly inside their
  // quadrilateral by even-odd ray casting. Extremes can therefore appear twice, and convex_hull
  // drops the repeats. Horizontal quad edges fail the first test, so the division never sees yj ==
  // yk.
  std::vector<int> filtered(quad, quad + 4);
  for (int i = 0; i < n; ++i) {
    bool inside = false;
    for (int k = 0, j = 3; k < 4; j = k++) {
      const double xk = x_[quad[k]], yk = y_[quad[k]], xj = x_[quad[j]], yj = y_[quad[j]];
      if ((y_[i] < yk) != (y_[i] < yj) && x_[i] < (xj - xk) * (y_[i] - yk) / (yj - yk) + xk)
        inside = !inside;
    }
    if (!inside) filtered.push_back(i);
  }
  const std::vector<int> hull = convex_hull(filtered, x_, y_);

  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  // The point tree starts with every point. Hull points are removed as they join the ring, so only
  // off-ring points remain candidates.
  points_.load(all);

  std::deque<int> queue;
  int last = -1;
  for (int pos : hull) {
    const int h = filtered[pos];
    points_.remove(h);
    last = insert_node(h, last);
    queue.push_back(last);
  }
  // Boxes are computed only once the ring is complete, since the last node's edge runs to the
  // first.
  for (int node : queue) {
    update_bbox(node);
    segments_.insert(node);
  }

  // Squared limits compare with squared lengths without taking roots. For an edge of length 10 and
  // concavity 2, max_sq_len is 100 / 4 = 25: the point must lie within 5 of the edge and within 5
  // of one of its ends.
  const double sq_concavity = concavity * concavity;
  const double sq_threshold = threshold * threshold;
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    const int a = nodes_[node].point;
    const int next = nodes_[node].next;
    const int b = nodes_[next].point;
    const double sq_len = point_dist(a, b);
    // A short edge leaves the queue for good.
    if (sq_len < sq_threshold) continue;
    const double max_sq_len = sq_len / sq_concavity;
    const int p = find_candidate(nodes_[nodes_[node].prev].point, a, b, nodes_[nodes_[next].next].point,
                                 max_sq_len);
    // After a bend, both new edges, a p (kept in node) and p b (added), are queued to be bent
    // again in turn.
    if (p >= 0 && ref_min(point_dist(p, a), point_dist(p, b)) <= max_sq_len) {
      queue.push_back(node);
      const int added = insert_node(p, node);
      queue.push_back(added);
      points_.remove(p);
      // The old box must still be in nodes_ at removal, since RTree::remove finds the entry by it.
      segments_.remove(node);
      update_bbox(node);
      segments_.insert(node);
      update_bbox(added);
      segments_.insert(added);
    }
  }

  // Walks the next links once round from the last node inserted, then repeats the first point to
  // close the ring.
  Ring ring;
  int cur = last;
  do {
    const int p = nodes_[cur].point;
    ring.push_back({x_[p], y_[p]});
    cur = nodes_[cur].next;
  } while (cur != last);
  ring.push_back(ring.front());
  return ring;
}

}  // namespace
}  // namespace detail

Ring concave_hull(const std::vector<double>& x, const std::vector<double>& y, double concavity,
                  double length_threshold) {
  if (x.size() != y.size()) throw std::invalid_argument("concave_hull: x and y differ in length");
  if (x.size() > static_cast<std::size_t>(detail::kMaxPoints))
    throw std::invalid_argument("concave_hull: more than " + std::to_string(detail::kMaxPoints) +
                                " points");
  if (x.empty()) throw std::invalid_argument("concave_hull: no points");
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
      throw std::invalid_argument("concave_hull: non-finite coordinates");
  // Non-positive or NaN concavity becomes 0. This makes sq_len / 0 infinite for a nonzero edge, so
  // any distance qualifies.
  const double concavity_used = concavity > 0 ? concavity : 0;
  // A NaN threshold becomes 0, so no edge counts as too short.
  const double threshold = std::isnan(length_threshold) || length_threshold == 0 ? 0 : length_threshold;
  detail::Hull hull(x, y);
  return hull.run(concavity_used, threshold);
}

}  // namespace concave
