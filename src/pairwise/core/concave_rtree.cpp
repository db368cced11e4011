// R-tree of the concave hull: bulk load by sort-tile packing with Floyd-Rivest
// selection, insertion by least enlargement with margin-, overlap- and
// area-driven splits, deletion with condensing.
#include "pairwise/core/hull_strict_fp.h"
#include "pairwise/core/concave_rtree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "pairwise/core/hull_numbers.h"

namespace concave {
namespace detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void extend(Box& a, const Box& b) {
  a.minX = ref_min(a.minX, b.minX);
  a.minY = ref_min(a.minY, b.minY);
  a.maxX = ref_max(a.maxX, b.maxX);
  a.maxY = ref_max(a.maxY, b.maxY);
}

void extend(RNode* n, const Box& b) {
  n->minX = ref_min(n->minX, b.minX);
  n->minY = ref_min(n->minY, b.minY);
  n->maxX = ref_max(n->maxX, b.maxX);
  n->maxY = ref_max(n->maxY, b.maxY);
}

// margin is the half perimeter, the measure the split uses to choose an axis.
double area(const Box& a) { return (a.maxX - a.minX) * (a.maxY - a.minY); }
double margin(const Box& a) { return (a.maxX - a.minX) + (a.maxY - a.minY); }

// Boxes are closed: touching edges count as intersecting.
bool intersects(const Box& a, const Box& b) {
  return b.minX <= a.maxX && b.minY <= a.maxY && b.maxX >= a.minX && b.maxY >= a.minY;
}

bool contains(const Box& a, const Box& b) {
  return a.minX <= b.minX && a.minY <= b.minY && b.maxX <= a.maxX && b.maxY <= a.maxY;
}

// Floyd-Rivest selection; keys are finite, so comparing them directly is the
// same as comparing their difference with 0.
void select_by(std::vector<int>& items, int left, int right, int k, const std::vector<double>& key) {
  // Reorders items[left..right] so that items[k] holds the k-th smallest key, with no greater key
  // before it and no smaller one after. Ranges over 600 first recurse on a subrange around k, so
  // the pivot t starts near its final place. For keys [3, 1, 2] and k = 1, the item with key 2
  // ends at position 1.
  while (right > left) {
    if (right - left > 600) {
      const double n = right - left + 1;
      const double m = k - left + 1;
      const double z = ref_log(n);
      const double s = 0.5 * ref_exp(2 * z / 3);
      const double sd = 0.5 * std::sqrt(z * s * (n - s) / n) * (m - n / 2 < 0 ? -1 : 1);
      const double new_left = std::floor(k - m * s / n + sd);
      const double new_right = std::floor(k + (n - m) * s / n + sd);
      select_by(items, new_left > left ? static_cast<int>(new_left) : left,
                new_right < right ? static_cast<int>(new_right) : right, k, key);
    }
    const double t = key[items[k]];
    int i = left;
    int j = right;
    // Parks the pivot at left, or at right if the right end holds a greater key, so the scans
    // below meet a stopping key at each end.
    std::swap(items[left], items[k]);
    if (key[items[right]] > t) std::swap(items[left], items[right]);
    while (i < j) {
      std::swap(items[i], items[j]);
      ++i;
      --j;
      while (key[items[i]] < t) ++i;
      while (key[items[j]] > t) --j;
    }
    // Moves the pivot to j, its sorted position. The bounds then shrink to the side that holds k,
    // and the loop ends once k is the pivot.
    if (key[items[left]] == t) {
      std::swap(items[left], items[j]);
    } else {
      ++j;
      std::swap(items[j], items[right]);
    }
    if (j <= k) left = j + 1;
    if (k <= j) right = j - 1;
  }
}

}  // namespace

void quickselect_x(std::vector<int>& items, int left, int right, int k, const std::vector<double>& x) {
  select_by(items, left, right, k, x);
}

void quickselect_y(std::vector<int>& items, int left, int right, int k, const std::vector<double>& y) {
  select_by(items, left, right, k, y);
}

// Cuts [left, right] into groups of n whose keys rise from group to group, without sorting inside
// a group; each cut sits a multiple of n from l. For l = 0, r = 25 and n = 10, mid = ceil(25 / 20)
// * 10 = 10, then [10, 25] is cut at 10 + ceil(15 / 20) * 10 = 20.
void multi_select(std::vector<int>& items, int left, int right, int n, const std::vector<double>& key) {
  std::vector<std::pair<int, int>> stack{{left, right}};
  while (!stack.empty()) {
    const auto [l, r] = stack.back();
    stack.pop_back();
    if (r - l <= n) continue;
    const int mid = l + static_cast<int>(std::ceil(static_cast<double>(r - l) / n / 2)) * n;
    select_by(items, l, r, mid, key);
    stack.push_back({l, mid});
    stack.push_back({mid, r});
  }
}

RTree::RTree(EntrySource source) : source_(source) { root_ = new_node(); }

// Nodes are only ever added to pool_. remove unlinks emptied nodes from their parent without
// releasing them.
RNode* RTree::new_node() {
  pool_.emplace_back();
  return &pool_.back();
}

// A segment entry's box is whatever nodes_ holds now, so an entry must be removed before its box
// changes. A point entry is a degenerate box.
Box RTree::entry_box(int entry) const {
  if (source_.segments != nullptr) {
    const HullNode& s = (*source_.segments)[entry];
    return {s.minX, s.minY, s.maxX, s.maxY};
  }
  const double x = (*source_.x)[entry], y = (*source_.y)[entry];
  return {x, y, x, y};
}

double RTree::key(int entry, bool by_x) const {
  if (source_.segments != nullptr) {
    const HullNode& s = (*source_.segments)[entry];
    return by_x ? s.minX : s.minY;
  }
  return by_x ? (*source_.x)[entry] : (*source_.y)[entry];
}

void RTree::calc_bbox(RNode* node) const {
  Box b;
  if (node->leaf) {
    for (int e : node->items) extend(b, entry_box(e));
  } else {
    for (const RNode* c : node->children) extend(b, c->box());
  }
  node->minX = b.minX;
  node->minY = b.minY;
  node->maxX = b.maxX;
  node->maxY = b.maxY;
}

// Fewer entries than minEntries_ are inserted one by one. Otherwise the tree is packed bottom-up,
// which requires an empty root.
void RTree::load(const std::vector<int>& items) {
  if (items.empty()) return;
  if (static_cast<int>(items.size()) < minEntries_) {
    for (int e : items) insert(e);
    return;
  }
  if (root_->size() > 0) throw std::logic_error("concave: load() into a non-empty tree");
  std::vector<int> work(items);
  root_ = build(work, 0, static_cast<int>(work.size()) - 1, 0);
}

// Packs items[left..right]; at most maxEntries_ items become a leaf. At the top, height = ceil(log
// N / log M) and M shrinks to the root's fan-out. Items are cut into slices of N1 by x, and each
// slice into runs of N2 by y, with one child per run. If maxEntries_ were 9, N = 100 would give
// height 3, M = ceil(100 / 81) = 2, N2 = 50 and N1 = 100: one slice and two children of 50 each.
RNode* RTree::build(std::vector<int>& items, int left, int right, int height) {
  const int N = right - left + 1;
  double M = maxEntries_;
  RNode* node = new_node();
  if (N <= M) {
    node->items.assign(items.begin() + left, items.begin() + right + 1);
    calc_bbox(node);
    return node;
  }
  if (height == 0) {
    height = static_cast<int>(std::ceil(ref_log(N) / ref_log(M)));
    M = std::ceil(N / std::pow(M, height - 1));
  }
  node->leaf = false;
  node->height = height;
  const std::int64_t N2 = static_cast<std::int64_t>(std::ceil(N / M));
  const std::int64_t N1 = N2 * static_cast<std::int64_t>(std::ceil(std::sqrt(M)));
  multi_select(items, left, right, static_cast<int>(N1), *source_.x);
  // 64-bit counters keep i += N1 from overflowing near INT_MAX.
  for (std::int64_t i = left; i <= right; i += N1) {
    const int right2 = static_cast<int>(std::min<std::int64_t>(i + N1 - 1, right));
    multi_select(items, static_cast<int>(i), right2, static_cast<int>(N2), *source_.y);
    for (std::int64_t j = i; j <= right2; j += N2) {
      const int right3 = static_cast<int>(std::min<std::int64_t>(j + N2 - 1, right2));
      node->children.push_back(build(items, static_cast<int>(j), right3, height - 1));
    }
  }
  calc_bbox(node);
  return node;
}

// Descends by least enlargement, appends the entry and splits upward while a node holds more than
// maxEntries_. Ancestors above the last split only need their boxes grown, since a split
// recomputes the boxes of both halves.
void RTree::insert(int entry) {
  const Box b = entry_box(entry);
  choose_subtree(b, root_->height - 1, path_);
  const int level = static_cast<int>(path_.size()) - 1;
  RNode* target = path_[level];
  target->items.push_back(entry);
  extend(target, b);
  int l = level;
  // A split adds a sibling to the parent, which may overflow in turn. Splitting the root leaves l
  // at -1.
  while (l >= 0 && path_[l]->size() > maxEntries_) {
    split(path_, l);
    --l;
  }
  for (int i = l; i >= 0; --i) extend(path_[i], b);
}

// Records the path from the root to the target. At each level it picks the child whose box grows
// least to take b, with ties going to the smaller area. It falls back to the first child when no
// enlargement compared below infinity.
void RTree::choose_subtree(const Box& b, int level, std::vector<RNode*>& path) const {
  path.clear();
  RNode* node = root_;
  for (;;) {
    path.push_back(node);
    if (node->leaf || static_cast<int>(path.size()) - 1 == level) break;
    double min_area = kInf, min_enlargement = kInf;
    RNode* target = nullptr;
    for (RNode* c : node->children) {
      const double a = area(c->box());
      const double enlargement = (ref_max(b.maxX, c->maxX) - ref_min(b.minX, c->minX)) *
                                     (ref_max(b.maxY, c->maxY) - ref_min(b.minY, c->minY)) -
                                 a;
      if (enlargement < min_enlargement) {
        min_enlargement = enlargement;
        min_area = ref_min(a, min_area);
        target = c;
      } else if (enlargement == min_enlargement && a < min_area) {
        min_area = a;
        target = c;
      }
    }
    node = target != nullptr ? target : node->children[0];
  }
}

// Stable sort by the min coordinate on the axis, for entries and children alike.
void RTree::sort_by_axis(RNode* node, bool by_x) {
  if (node->leaf) {
    std::stable_sort(node->items.begin(), node->items.end(),
                     [&](int a, int b) { return key(a, by_x) < key(b, by_x); });
  } else {
    std::stable_sort(node->children.begin(), node->children.end(), [&](const RNode* a, const RNode* b) {
      return (by_x ? a->minX : a->minY) < (by_x ? b->minX : b->minY);
    });
  }
}

namespace {

Box entry_range_box(const RTree& tree, const RNode* node, int from, int to) {
  Box b;
  for (int i = from; i < to; ++i)
    extend(b, node->leaf ? tree.entry_box(node->items[i]) : node->children[i]->box());
  return b;
}

}  // namespace

// Sums the margins of every left and right group with at least m entries, in the order along one
// axis. The node is left sorted along that axis.
double RTree::all_dist_margin(RNode* node, int m, int M, bool by_x) {
  sort_by_axis(node, by_x);
  Box left = entry_range_box(*this, node, 0, m);
  Box right = entry_range_box(*this, node, M - m, M);
  double total = margin(left) + margin(right);
  for (int i = m; i < M - m; ++i) {
    extend(left, entry_range_box(*this, node, i, i + 1));
    total += margin(left);
  }
  for (int i = M - m - 1; i >= m; --i) {
    extend(right, entry_range_box(*this, node, i, i + 1));
    total += margin(right);
  }
  return total;
}

void RTree::split(std::vector<RNode*>& path, int level) {
  RNode* node = path[level];
  const int M = node->size();
  const int m = minEntries_;
  const double x_margin = all_dist_margin(node, m, M, true);
  const double y_margin = all_dist_margin(node, m, M, false);
  // The y call left the node in y order, so only a better x axis needs re-sorting.
  if (x_margin < y_margin) sort_by_axis(node, true);

  // Picks the cut i in [m, M - m] with the least overlap between the two boxes, ties going to the
  // smaller total area.
  int index = M - m;
  double min_overlap = kInf, min_area = kInf;
  for (int i = m; i <= M - m; ++i) {
    const Box b1 = entry_range_box(*this, node, 0, i);
    const Box b2 = entry_range_box(*this, node, i, M);
    const double overlap = std::max(0.0, ref_min(b1.maxX, b2.maxX) - ref_max(b1.minX, b2.minX)) *
                           std::max(0.0, ref_min(b1.maxY, b2.maxY) - ref_max(b1.minY, b2.minY));
    const double a = area(b1) + area(b2);
    if (overlap < min_overlap) {
      min_overlap = overlap;
      index = i;
      min_area = ref_min(a, min_area);
    } else if (overlap == min_overlap && a < min_area) {
      min_area = a;
      index = i;
    }
  }

  // The sibling takes the entries from the cut onward. Any overflow of the parent is left to the
  // loop in insert.
  RNode* sibling = new_node();
  sibling->height = node->height;
  sibling->leaf = node->leaf;
  if (node->leaf) {
    sibling->items.assign(node->items.begin() + index, node->items.end());
    node->items.resize(index);
  } else {
    sibling->children.assign(node->children.begin() + index, node->children.end());
    node->children.resize(index);
  }
  calc_bbox(node);
  calc_bbox(sibling);
  if (level > 0) {
    path[level - 1]->children.push_back(sibling);
  } else {
    // A root split grows the tree by one level.
    RNode* root = new_node();
    root->leaf = false;
    root->height = node->height + 1;
    root->children = {node, sibling};
    calc_bbox(root);
    root_ = root;
  }
}

// Finds the entry by descending only into children whose box contains its box, so that box must
// match the one it was inserted with; an entry not found leaves the tree unchanged. Going back up
// the path, nonempty nodes get fresh boxes and empty ones are unlinked from their parent, and an
// empty root becomes a fresh node. Underfull nodes are kept, not reinserted.
void RTree::remove(int entry) {
  const Box b = entry_box(entry);
  path_.clear();
  // Depth first, descending only into nodes whose box holds the entry's box.
  struct Finder {
    const Box& b;
    int entry;
    std::vector<RNode*>& path;
    bool operator()(RNode* node) {
      path.push_back(node);
      if (node->leaf) {
        const auto it = std::find(node->items.begin(), node->items.end(), entry);
        if (it != node->items.end()) {
          node->items.erase(it);
          return true;
        }
      } else {
        for (RNode* c : node->children)
          if (contains(c->box(), b) && (*this)(c)) return true;
      }
      path.pop_back();
      return false;
    }
  };
  if (!Finder{b, entry, path_}(root_)) return;
  for (int i = static_cast<int>(path_.size()) - 1; i >= 0; --i) {
    RNode* n = path_[i];
    if (n->size() > 0) {
      calc_bbox(n);
    } else if (i > 0) {
      auto& siblings = path_[i - 1]->children;
      siblings.erase(std::find(siblings.begin(), siblings.end(), n));
    } else {
      root_ = new_node();
    }
  }
}

void RTree::collect(const RNode* node, std::vector<int>& out) const {
  if (node->leaf) {
    out.insert(out.end(), node->items.begin(), node->items.end());
    return;
  }
  for (const RNode* c : node->children) collect(c, out);
}

// Collects children that lie wholly inside q without testing their entries one by one.
// search_stack_ is reused between calls.
void RTree::search(const Box& q, std::vector<int>& out) const {
  if (!intersects(q, root_->box())) return;
  std::vector<const RNode*>& stack = search_stack_;
  stack.assign(1, root_);
  while (!stack.empty()) {
    const RNode* node = stack.back();
    stack.pop_back();
    if (node->leaf) {
      for (int e : node->items)
        if (intersects(q, entry_box(e))) out.push_back(e);
      continue;
    }
    for (const RNode* c : node->children) {
      const Box cb = c->box();
      if (!intersects(q, cb)) continue;
      if (contains(q, cb))
        collect(c, out);
      else
        stack.push_back(c);
    }
  }
}

}  // namespace detail
}  // namespace concave
