// The R-tree of the concave hull: one structure for the point tree (entries
// are point indices) and the segment tree (entries are hull ring nodes). The
// hull's ring depends on the order in which its search meets equally distant
// points, so loading, splitting and removal follow fixed, deterministic rules.
#pragma once

#include <deque>
#include <limits>
#include <vector>

namespace concave {
namespace detail {

// One node of the hull ring: the edge from `point` to the point of `next`,
// with the box of that edge as last stored.
struct HullNode {
  int point;
  int prev;
  int next;
  double minX, minY, maxX, maxY;
};

struct Box {
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();
};

struct RNode {
  std::vector<RNode*> children;  // internal nodes
  std::vector<int> items;        // leaves
  int height = 1;
  bool leaf = true;
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();

  int size() const { return static_cast<int>(leaf ? items.size() : children.size()); }
  Box box() const { return {minX, minY, maxX, maxY}; }
};

// Where the boxes of entries come from: point coordinates, or the boxes
// stored in hull nodes. The vectors are read at each use, so they may grow.
struct EntrySource {
  const std::vector<double>* x = nullptr;
  const std::vector<double>* y = nullptr;
  const std::vector<HullNode>* segments = nullptr;
};

class RTree {
 public:
  explicit RTree(EntrySource source);
  RTree(const RTree&) = delete;
  RTree& operator=(const RTree&) = delete;

  void load(const std::vector<int>& items);  // point tree only
  void insert(int entry);
  void remove(int entry);
  // Entries whose boxes meet q (closed), appended to out in no fixed order.
  void search(const Box& q, std::vector<int>& out) const;

  const RNode* root() const { return root_; }
  Box entry_box(int entry) const;

 private:
  RNode* new_node();
  RNode* build(std::vector<int>& items, int left, int right, int height);
  void choose_subtree(const Box& b, int level, std::vector<RNode*>& path) const;
  void split(std::vector<RNode*>& path, int level);
  double all_dist_margin(RNode* node, int m, int M, bool by_x);
  void sort_by_axis(RNode* node, bool by_x);
  void calc_bbox(RNode* node) const;
  double key(int entry, bool by_x) const;
  void collect(const RNode* node, std::vector<int>& out) const;

  EntrySource source_;
  int maxEntries_ = 16;
  int minEntries_ = 7;
  RNode* root_ = nullptr;
  std::deque<RNode> pool_;
  std::vector<RNode*> path_;  // scratch of insert and remove
  mutable std::vector<const RNode*> search_stack_;
};

// Floyd-Rivest selection of position k in [left, right] by x or y, and the
// tiling selection of the bulk load (every n-th position in [left, right]).
void quickselect_x(std::vector<int>& items, int left, int right, int k, const std::vector<double>& x);
void quickselect_y(std::vector<int>& items, int left, int right, int k, const std::vector<double>& y);
void multi_select(std::vector<int>& items, int left, int right, int n, const std::vector<double>& key);

}  // namespace detail
}  // namespace concave
