// The exact random-labelling variances on arbitrary directed graphs, against
// enumeration of every placement of a type's labels; and the hashed sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "index/dataset.h"
#include "index/variances.h"

using raravuzi::Dataset;

namespace {

struct Graph {
  int c;
  std::vector<std::vector<int>> lists;
};

// Every subset of m cells is one equally likely placement of the type.
void brute_variances(const Graph& g, int m, long double& var_count, long double& var_any) {
  const int c = g.c;
  std::vector<std::vector<char>> adj(c, std::vector<char>(c, 0));
  std::vector<int> in(c, 0);
  for (int i = 0; i < c; ++i)
    for (int j : g.lists[i]) {
      adj[i][j] = 1;
      ++in[j];
    }
  const long double h = static_cast<long double>(m - 1) / (c - 1);
  long double n = 0, s1 = 0, s2 = 0, a1 = 0, a2 = 0;
  for (std::uint32_t mask = 0; mask < (1u << c); ++mask) {
    if (__builtin_popcount(mask) != m) continue;
    auto typed = [&](int i) { return (mask >> i) & 1u; };
    long double w = 0, y = 0, a = 0;
    for (int i = 0; i < c; ++i) {
      bool any = false;
      for (int j : g.lists[i]) {
        if (typed(j)) {
          y += 1;
          if (typed(i)) w += 1;
          any = true;
        }
      }
      if (typed(i) && any) a += 1;
    }
    const long double x = w - h * y;
    n += 1;
    s1 += x;
    s2 += x * x;
    a1 += a;
    a2 += a * a;
  }
  var_count = s2 / n - (s1 / n) * (s1 / n);
  var_any = a2 / n - (a1 / n) * (a1 / n);
}

// One image of c cells whose first m cells carry type 0 and the rest type 1.
Dataset two_type_image(int c, int m) {
  std::vector<int> type(c, 1);
  for (int i = 0; i < m; ++i) type[i] = 0;
  std::vector<double> xy(c, 0.0);
  return Dataset(xy, xy, type, {0, c}, 2);
}

void compress(const Graph& g, std::vector<std::int64_t>& starts, std::vector<int>& nb) {
  starts.assign(1, 0);
  nb.clear();
  for (const auto& l : g.lists) {
    nb.insert(nb.end(), l.begin(), l.end());
    starts.push_back(static_cast<std::int64_t>(nb.size()));
  }
}

Graph random_graph(int c, double p, bool symmetric, std::mt19937& rng) {
  std::bernoulli_distribution edge(p);
  Graph g{c, std::vector<std::vector<int>>(c)};
  for (int i = 0; i < c; ++i)
    for (int j = symmetric ? i + 1 : 0; j < c; ++j) {
      if (i == j || !edge(rng)) continue;
      g.lists[i].push_back(j);
      if (symmetric) g.lists[j].push_back(i);
    }
  // Lists need not be sorted.
  for (auto& l : g.lists) std::shuffle(l.begin(), l.end(), rng);
  return g;
}

}  // namespace

TEST(SelfVariances, MatchEnumerationOnRandomDirectedGraphs) {
  std::mt19937 rng(7);
  int checked = 0;
  for (int rep = 0; rep < 60; ++rep) {
    const int c = 3 + rep % 8;  // 3 .. 10 cells
    const double p = 0.15 + 0.1 * (rep % 6);
    const Graph g = random_graph(c, p, rep % 3 == 0, rng);
    std::vector<std::int64_t> starts;
    std::vector<int> nb;
    compress(g, starts, nb);
    for (int m = 2; m < c; ++m) {
      const Dataset d = two_type_image(c, m);
      double count[2], any[2];
      d.self_variance_from_lists(0, starts, nb, false, count);
      d.self_variance_from_lists(0, starts, nb, true, any);
      long double vc, va;
      brute_variances(g, m, vc, va);
      const long double floor_c = 1e-9L * (1 + std::fabs(vc)), floor_a = 1e-9L * (1 + va);
      EXPECT_NEAR(count[0], static_cast<double>(vc), floor_c) << "c=" << c << " m=" << m;
      EXPECT_NEAR(any[0], static_cast<double>(va), floor_a) << "c=" << c << " m=" << m;
      // Type 1 holds the other c - m cells.
      brute_variances(g, c - m, vc, va);
      EXPECT_NEAR(count[1], static_cast<double>(vc), floor_c);
      EXPECT_NEAR(any[1], static_cast<double>(va), floor_a);
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(SelfVariances, TriangleCountVarianceIsExactlyZero) {
  const Graph g{3, {{1, 2}, {0, 2}, {0, 1}}};
  std::vector<std::int64_t> starts;
  std::vector<int> nb;
  compress(g, starts, nb);
  const Dataset d = two_type_image(3, 2);
  double out[2] = {-1, -1};
  d.self_variance_from_lists(0, starts, nb, false, out);
  EXPECT_EQ(out[0], 0.0);  // rounding residue must not leak through
  EXPECT_EQ(out[1], 0.0);  // one cell of type 1
}

TEST(SelfVariances, WritesNothingWithoutAVaryingType) {
  // Types with 0, 1 or all cells only: the output is left as the caller set it.
  const Graph g{3, {{1}, {2}, {0}}};
  std::vector<std::int64_t> starts;
  std::vector<int> nb;
  compress(g, starts, nb);
  std::vector<double> xy(3, 0.0);
  for (const std::vector<int>& type : {std::vector<int>{0, 0, 0}, std::vector<int>{0, 1, 2}}) {
    const Dataset d(xy, xy, type, {0, 3}, 3);
    double out[3] = {-7, -7, -7};
    for (bool any : {false, true}) {
      d.self_variance_from_lists(0, starts, nb, any, out);
      EXPECT_EQ(out[0], -7);
      EXPECT_EQ(out[1], -7);
      EXPECT_EQ(out[2], -7);
    }
  }
}

TEST(SelfVariances, RefusesListsThatDoNotFitTheImage) {
  const Dataset d = two_type_image(3, 2);
  const char* msg = "neighbour lists do not fit the image";
  struct Case {
    std::vector<std::int64_t> starts;
    std::vector<int> nb;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, {1, 0}},           // too few starts
      {{0, 1, 2, 4}, {1, 0, 2}},     // last start past the entries
      {{0, 2, 1, 3}, {1, 2, 0}},     // starts step back
      {{0, 1, 2, 3}, {1, 3, 0}},     // entry outside the image
      {{0, 1, 2, 3}, {1, -1, 0}},    // negative entry
      {{0, 2, 3, 4}, {1, 1, 0, 0}},  // a cell listed twice
      {{0, 1, 2, 3}, {0, 0, 0}},     // a cell in its own list
  };
  for (const Case& cs : cases)
    for (bool any : {false, true}) {
      double out[2];
      try {
        d.self_variance_from_lists(0, cs.starts, cs.nb, any, out);
        ADD_FAILURE() << "not refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), msg);
      }
    }
  double out[2];
  EXPECT_THROW(d.self_variance_from_lists(1, {0}, {}, true, out), std::invalid_argument);
  EXPECT_THROW(d.self_variance_from_lists(-1, {0}, {}, true, out), std::invalid_argument);
}

TEST(SelfVariances, MomentRecordEdgeCases) {
  // An image without edges: every any-variance is 0.
  raravuzi::PermutationMoments pm;
  pm.n_cells = 6;
  pm.degree_hist = {6};
  pm.union_hist = {-30};
  for (int m = 0; m <= 7; ++m) EXPECT_EQ(raravuzi::permutation_moment_variance(pm, m, true), 0.0);
  // m <= 1 or m >= c gives 0 even for a graph with edges.
  pm.edges = 6;
  pm.degree_pairs = 12;
  pm.degree_by_in = 6;
  pm.squared_in = 6;
  for (int m : {-1, 0, 1, 6, 7}) EXPECT_EQ(raravuzi::permutation_moment_variance(pm, m, false), 0.0);
  EXPECT_GT(raravuzi::permutation_moment_variance(pm, 2, false), 0.0);
}

TEST(HashedSample, KeysMixYFirstAndIgnoreTheSignOfZero) {
  // SplitMix64 from state 0 first yields 0xe220a8397b1dcdaf = F(0).
  const std::uint64_t f0 = 0xe220a8397b1dcdafULL;
  auto F = [](std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  ASSERT_EQ(F(0), f0);
  EXPECT_EQ(raravuzi::coordinate_key(0.0, 0.0), F(f0));
  EXPECT_EQ(raravuzi::coordinate_key(-0.0, -0.0), F(f0));
  // 1.0 has the bit pattern 0x3ff0000000000000.
  const std::uint64_t one = 0x3ff0000000000000ULL;
  EXPECT_EQ(raravuzi::coordinate_key(1.0, 0.0), F(one ^ f0));
  EXPECT_EQ(raravuzi::coordinate_key(0.0, 1.0), F(0 ^ F(one)));
}

TEST(HashedSample, SmallestKeysWithTiesToTheSmallerIndex) {
  const std::vector<std::uint64_t> keys = {50, 7, 7, 3, 90, 7, 1};
  EXPECT_EQ(raravuzi::hashed_sample(keys, 1), (std::vector<int>{6}));
  EXPECT_EQ(raravuzi::hashed_sample(keys, 3), (std::vector<int>{6, 3, 1}));
  EXPECT_EQ(raravuzi::hashed_sample(keys, 4), (std::vector<int>{6, 3, 1, 2}));
  EXPECT_EQ(raravuzi::hashed_sample(keys, 7), (std::vector<int>{6, 3, 1, 2, 5, 0, 4}));
  // Sizes outside [1, c] are clamped.
  EXPECT_EQ(raravuzi::hashed_sample(keys, 0), (std::vector<int>{6}));
  EXPECT_EQ(raravuzi::hashed_sample(keys, -3), (std::vector<int>{6}));
  EXPECT_EQ(raravuzi::hashed_sample(keys, 100).size(), 7u);
  EXPECT_TRUE(raravuzi::hashed_sample({}, 5).empty());
  // Largest keys too, so no sentinel value is assumed.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(raravuzi::hashed_sample({top, top, 0}, 2), (std::vector<int>{2, 0}));
}

TEST(HashedSample, SelectionAgreesWithAFullSort) {
  std::mt19937_64 rng(3);
  for (int rep = 0; rep < 50; ++rep) {
    const int c = 1 + rep * 37 % 500;
    std::vector<std::uint64_t> keys(c);
    for (auto& k : keys) k = rng() % (rep % 2 ? 20 : 1000000);  // many ties in odd reps
    std::vector<int> all(c);
    for (int i = 0; i < c; ++i) all[i] = i;
    std::sort(all.begin(), all.end(),
              [&](int a, int b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
    const int s = 1 + rep * 13 % c;
    EXPECT_EQ(raravuzi::hashed_sample(keys, s), std::vector<int>(all.begin(), all.begin() + s));
  }
}
