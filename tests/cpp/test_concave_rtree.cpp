// The concave hull's R-tree: the shapes of small bulk loads, the split of a
// full leaf, the tree's invariants, and search after load, insert and remove
// against a brute-force scan of the entries' boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairwise/core/concave_rtree.h"

namespace {

using concave::detail::Box;
using concave::detail::EntrySource;
using concave::detail::HullNode;
using concave::detail::RNode;
using concave::detail::RTree;

struct Points {
  std::vector<double> x, y;
};

// Points on a coarse grid, so that equal keys occur.
Points random_points(int n, unsigned seed, int grid = 50) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, grid);
  Points p;
  for (int i = 0; i < n; ++i) {
    p.x.push_back(u(rng) * 0.5);
    p.y.push_back(u(rng) * 0.25);
  }
  return p;
}

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

bool meets(const Box& a, const Box& b) {
  return a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY;
}

// Walks the tree: every box is the exact box of its entries, leaves sit at
// one depth, heights count down to 1 at the leaves, no node overflows. Returns
// the entries in tree order.
std::vector<int> check_tree(const RTree& tree, std::string* problem) {
  std::vector<int> entries;
  const RNode* root = tree.root();
  int leaf_depth = -1;
  struct Walk {
    const RTree& tree;
    std::vector<int>& entries;
    int& leaf_depth;
    std::string* problem;
    void operator()(const RNode* n, int depth, int height) {
      if (n->height != height) *problem = "height out of step";
      if (n->size() > 16) *problem = "node over capacity";
      Box b;
      const auto add = [&](const Box& e) {
        b.minX = std::min(b.minX, e.minX);
        b.minY = std::min(b.minY, e.minY);
        b.maxX = std::max(b.maxX, e.maxX);
        b.maxY = std::max(b.maxY, e.maxY);
      };
      if (n->leaf) {
        if (leaf_depth < 0) leaf_depth = depth;
        if (leaf_depth != depth) *problem = "leaves at different depths";
        if (height != 1) *problem = "leaf height is not 1";
        for (int e : n->items) {
          entries.push_back(e);
          add(tree.entry_box(e));
        }
      } else {
        if (n->children.empty()) *problem = "empty internal node";
        for (const RNode* c : n->children) {
          (*this)(c, depth + 1, height - 1);
          add(c->box());
        }
      }
      if (!n->leaf || !n->items.empty())
        if (b.minX != n->minX || b.minY != n->minY || b.maxX != n->maxX || b.maxY != n->maxY)
          *problem = "stale node box";
    }
  };
  Walk{tree, entries, leaf_depth, problem}(root, 0, root->height);
  return entries;
}

void expect_valid(const RTree& tree, std::vector<int> want) {
  std::string problem;
  std::vector<int> got = check_tree(tree, &problem);
  EXPECT_EQ(problem, "");
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// search() against a scan of the live entries, over random query boxes.
void expect_search_matches(const RTree& tree, const std::vector<int>& live, unsigned seed, double span) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, span + 1), w(0, span / 3);
  std::vector<int> got;
  for (int q = 0; q < 200; ++q) {
    Box box;
    box.minX = u(rng);
    box.minY = u(rng);
    box.maxX = box.minX + (q % 10 == 0 ? 0 : w(rng));
    box.maxY = box.minY + (q % 10 == 0 ? 0 : w(rng));
    got.clear();
    tree.search(box, got);
    std::vector<int> want;
    for (int e : live)
      if (meets(box, tree.entry_box(e))) want.push_back(e);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "query " << q;
  }
}

TEST(ConcaveRTree, SmallLoadsKeepInputOrderInOneLeaf) {
  for (int n : {1, 6, 7, 16}) {
    const Points p = random_points(n, 3);
    RTree tree(EntrySource{&p.x, &p.y, nullptr});
    std::vector<int> items = iota(n);
    std::reverse(items.begin(), items.end());
    tree.load(items);
    const RNode* root = tree.root();
    EXPECT_TRUE(root->leaf) << n;
    EXPECT_EQ(root->height, 1);
    EXPECT_EQ(root->items, items) << n;
    expect_valid(tree, items);
  }
  const Points p = random_points(3, 3);
  RTree tree(EntrySource{&p.x, &p.y, nullptr});
  tree.load({});
  EXPECT_TRUE(tree.root()->leaf);
  EXPECT_TRUE(tree.root()->items.empty());
}

// 17 points: height 2, M = 2, N2 = 9; position 9 is selected by y, so the
// first leaf holds the 9 lowest y values.
TEST(ConcaveRTree, SeventeenPointsTileIntoTwoLeavesByY) {
  const Points p = random_points(17, 11, 6);
  RTree tree(EntrySource{&p.x, &p.y, nullptr});
  tree.load(iota(17));
  const RNode* root = tree.root();
  ASSERT_FALSE(root->leaf);
  EXPECT_EQ(root->height, 2);
  ASSERT_EQ(root->children.size(), 2u);
  const auto& lo = root->children[0]->items;
  const auto& hi = root->children[1]->items;
  ASSERT_EQ(lo.size(), 9u);
  ASSERT_EQ(hi.size(), 8u);
  std::vector<double> ys = p.y;
  std::sort(ys.begin(), ys.end());
  for (int e : lo) EXPECT_LE(p.y[e], ys[8]);
  for (int e : hi) EXPECT_GE(p.y[e], ys[9]);
  expect_valid(tree, iota(17));
}

TEST(ConcaveRTree, LoadIntoANonEmptyTreeIsRefused) {
  const Points p = random_points(20, 5);
  RTree tree(EntrySource{&p.x, &p.y, nullptr});
  tree.insert(0);
  try {
    tree.load(iota(7));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "concave: load() into a non-empty tree");
  }
  tree.load({1, 2, 3});  // a small load inserts, so it is allowed
  expect_valid(tree, {0, 1, 2, 3});
}

TEST(ConcaveRTree, SeventeenthInsertSplitsTheRootLeaf) {
  const Points p = random_points(17, 9);
  RTree tree(EntrySource{&p.x, &p.y, nullptr});
  for (int i = 0; i < 16; ++i) tree.insert(i);
  EXPECT_TRUE(tree.root()->leaf);
  tree.insert(16);
  const RNode* root = tree.root();
  ASSERT_FALSE(root->leaf);
  EXPECT_EQ(root->height, 2);
  ASSERT_EQ(root->children.size(), 2u);
  for (const RNode* c : root->children) EXPECT_GE(c->items.size(), 7u);
  expect_valid(tree, iota(17));
}

TEST(ConcaveRTree, LoadInsertRemoveAgreeWithBruteForce) {
  for (int n : {6, 17, 40, 300, 5000}) {
    SCOPED_TRACE(n);
    const Points p = random_points(n, 100 + n, n > 1000 ? 400 : 50);
    RTree loaded(EntrySource{&p.x, &p.y, nullptr});
    loaded.load(iota(n));
    expect_valid(loaded, iota(n));
    expect_search_matches(loaded, iota(n), 1, 25);

    RTree grown(EntrySource{&p.x, &p.y, nullptr});
    for (int i = 0; i < n; ++i) grown.insert(i);
    expect_valid(grown, iota(n));
    expect_search_matches(grown, iota(n), 2, 25);

    // Remove in a shuffled order, checking along the way, down to nothing.
    std::vector<int> order = iota(n);
    std::shuffle(order.begin(), order.end(), std::mt19937(n));
    std::set<int> live(order.begin(), order.end());
    for (RTree* tree : {&loaded, &grown}) {
      std::set<int> left = live;
      for (std::size_t k = 0; k < order.size(); ++k) {
        tree->remove(order[k]);
        left.erase(order[k]);
        if (k == order.size() / 2) {
          std::vector<int> rest(left.begin(), left.end());
          expect_valid(*tree, rest);
          expect_search_matches(*tree, rest, 3, 25);
        }
      }
      tree->remove(order[0]);  // no longer there: nothing happens
      const RNode* root = tree->root();
      EXPECT_TRUE(root->leaf);
      EXPECT_EQ(root->height, 1);
      EXPECT_TRUE(root->items.empty());
      EXPECT_GT(root->minX, root->maxX);  // the empty box
    }
  }
}

// Segment entries read the boxes stored in hull nodes: after a node's box
// changes, remove (by the old box) and insert (by the new) keep search right.
TEST(ConcaveRTree, SegmentTreeFollowsItsNodes) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(0, 100), w(0, 8);
  std::vector<HullNode> nodes;
  RTree tree(EntrySource{nullptr, nullptr, &nodes});
  const auto set_box = [&](int i) {
    nodes[i].minX = u(rng);
    nodes[i].minY = u(rng);
    nodes[i].maxX = nodes[i].minX + w(rng);
    nodes[i].maxY = nodes[i].minY + w(rng);
  };
  for (int i = 0; i < 400; ++i) {
    nodes.push_back({i, i, i, 0, 0, 0, 0});
    set_box(i);
    tree.insert(i);
  }
  for (int i = 0; i < 400; i += 3) {
    tree.remove(i);
    set_box(i);
    tree.insert(i);
  }
  expect_valid(tree, iota(400));
  expect_search_matches(tree, iota(400), 4, 100);
}

// Floyd-Rivest selection puts the k-th key in place with no larger key
// before and no smaller after, with and without the narrowing step (above 600
// entries), on keys with many ties.
TEST(ConcaveRTree, SelectionPlacesTheKthKey) {
  for (int n : {2, 10, 601, 602, 5000}) {
    for (int k : {0, n / 3, n / 2, n - 1}) {
      std::mt19937 rng(n + k);
      std::uniform_int_distribution<int> u(0, n / 4 + 1);
      std::vector<double> key(n);
      for (double& v : key) v = u(rng);
      std::vector<int> items = iota(n);
      std::shuffle(items.begin(), items.end(), rng);
      concave::detail::quickselect_x(items, 0, n - 1, k, key);
      std::vector<double> sorted = key;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(key[items[k]], sorted[k]) << n << " " << k;
      for (int i = 0; i < k; ++i) ASSERT_LE(key[items[i]], sorted[k]);
      for (int i = k + 1; i < n; ++i) ASSERT_GE(key[items[i]], sorted[k]);
      std::vector<int> perm = items;
      std::sort(perm.begin(), perm.end());
      ASSERT_EQ(perm, iota(n));
    }
  }
  // A sub-range leaves everything outside it alone.
  std::vector<double> key = {5, 4, 3, 2, 1, 0};
  std::vector<int> items = iota(6);
  concave::detail::quickselect_y(items, 1, 4, 2, key);
  EXPECT_EQ(items[0], 0);
  EXPECT_EQ(items[5], 5);
  EXPECT_EQ(key[items[2]], 2);
}

// multi_select cuts [left, right] into runs of n whose keys do not overlap.
TEST(ConcaveRTree, MultiSelectOrdersRuns) {
  const int n = 3000, run = 70;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> u(0, 500);
  std::vector<double> key(n);
  for (double& v : key) v = u(rng);
  std::vector<int> items = iota(n);
  concave::detail::multi_select(items, 0, n - 1, run, key);
  for (int start = run; start < n; start += run) {
    double prev_max = -1, next_min = 1e9;
    for (int i = start - run; i < start; ++i) prev_max = std::max(prev_max, key[items[i]]);
    for (int i = start; i < std::min(n, start + run); ++i) next_min = std::min(next_min, key[items[i]]);
    ASSERT_LE(prev_max, next_min) << "runs before and after " << start;
  }
}

}  // namespace
