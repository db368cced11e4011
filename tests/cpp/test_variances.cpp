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

// The approximation indexes the same arrays by the lists and bins by r, so it
// refuses what would read outside them, each with its own message.
TEST(VarianceApprox, RefusesImagesListsAndRadiiOutsideTheImage) {
  const Dataset d = two_type_image(3, 2);
  const std::vector<std::int64_t> good_starts = {0, 1, 2, 2};
  const std::vector<int> good_nb = {1, 0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int image;
    std::vector<std::int64_t> starts;
    std::vector<int> nb;
    double r;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {1, good_starts, good_nb, 1.0, "image index out of range"},
      {-1, good_starts, good_nb, 1.0, "image index out of range"},
      {0, {0, 1, 2}, {1, 0}, 1.0, "neighbour lists do not fit the image"},
      {0, {0, 1, 2, 2}, {1, 3}, 1.0, "neighbour lists do not fit the image"},
      {0, {0, 2, 2, 2}, {1, 1}, 1.0, "neighbour lists do not fit the image"},
      {0, good_starts, good_nb, 0.0, "r must be positive"},
      {0, good_starts, good_nb, -1.0, "r must be positive"},
      {0, good_starts, good_nb, nan, "r must be positive"},
  };
  for (const Case& cs : cases)
    for (int mode : {1, 2, 3}) {
      double out[2] = {-1, -1};
      try {
        d.self_variance_approx(cs.image, cs.starts, cs.nb, cs.r, raravuzi::variance_mode(mode), 2,
                               out);
        ADD_FAILURE() << "not refused: " << cs.msg;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), cs.msg);
      }
      EXPECT_EQ(out[0], -1);
    }
  for (int image : {1, -1}) {
    double out[2];
    try {
      d.self_variance_from_lists(image, good_starts, good_nb, false, out);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "image index out of range");
    }
  }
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

namespace {

// C(n - 2 - s, m - 2) / C(n - 2, m - 2) through log-gamma in extended precision:
// no listed cell of a typed pair carries one of the other m - 2 labels.
long double none_of_pair(long double n, long double m, long double s) {
  if (m - 2 > n - 2 - s) return 0;
  return std::exp(std::lgamma(n - 1 - s) - std::lgamma(n - s - m + 1) - std::lgamma(n - 1) +
                  std::lgamma(n - m + 1));
}

// The approximate any-variance of one image written out pair by pair from
// brute-force distances: every ordered pair's chance that both typed cells have
// a typed neighbour, with the shared neighbours of non-neighbours taken as
// none (mode 0 here), by the lens estimate (mode 1), counted exactly for the
// pairs of sampled cells and scaled by c / s (mode 2), or both (mode 3).
std::vector<double> pairwise_approx(const std::vector<double>& x, const std::vector<double>& y,
                                    const std::vector<int>& type, int n_types, double r, int mode,
                                    const std::vector<int>& sample) {
  const int c = static_cast<int>(x.size());
  std::vector<std::vector<char>> adj(c, std::vector<char>(c, 0));
  std::vector<std::vector<double>> d2(c, std::vector<double>(c, 0));
  std::vector<int> deg(c, 0);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < c; ++j) {
      d2[i][j] = (x[j] - x[i]) * (x[j] - x[i]) + (y[j] - y[i]) * (y[j] - y[i]);
      if (i != j && d2[i][j] <= r * r) {
        adj[i][j] = 1;
        ++deg[i];
      }
    }
  std::vector<char> sampled(c, 0);
  for (int a : sample) sampled[a] = 1;
  const long double q = static_cast<long double>(c) / sample.size();
  const long double pi = 3.141592653589793L;
  std::vector<double> out(n_types, 0.0);
  for (int t = 0; t < n_types; ++t) {
    const long double n = c, m = std::count(type.begin(), type.end(), t);
    if (m <= 1 || m >= n) continue;
    auto none = [&](long double s) { return none_of_pair(n, m, s); };
    auto lens = [&](int i, int j) {
      const long double delta = std::sqrt(static_cast<long double>(d2[i][j]));
      const long double area = 2 * r * r * std::acos(delta / (2 * r)) -
                               delta / 2 * std::sqrt(4 * r * r - delta * delta);
      const long double a = deg[i] + deg[j];
      const long double u = std::max(0.0L, a - area * a / (2 * pi * r * r));
      const long double k = std::floor(u);
      return (1 - (u - k)) * none(k) + (u - k) * none(k + 1);
    };
    long double e = 0, o = 0;
    for (int i = 0; i < c; ++i)
      e += 1 - std::exp(std::lgamma(n - deg[i]) - std::lgamma(n - deg[i] - m + 1) -
                        std::lgamma(n) + std::lgamma(n - m + 1)) *
                   (deg[i] <= n - m);
    e *= m / n;
    for (int i = 0; i < c; ++i)
      for (int j = 0; j < c; ++j) {
        if (i == j) continue;
        if (adj[i][j]) {
          o += 1;
          continue;
        }
        const int a = deg[i] + deg[j];
        int shared = 0;
        for (int u = 0; u < c; ++u) shared += adj[i][u] && adj[j][u];
        const bool in_lens = d2[i][j] > r * r && d2[i][j] <= 4 * r * r;
        long double both = none(a);
        if ((mode == 1 || mode == 3) && in_lens) both = lens(i, j);
        if ((mode == 2 || mode == 3) && sampled[i]) {
          both += q * (none(a - shared) - none(a));
          if (mode == 3 && in_lens) both -= q * (lens(i, j) - none(a));
        }
        o += 1 - none(deg[i]) - none(deg[j]) + both;
      }
    const long double p2 = m * (m - 1) / (n * (n - 1));
    out[t] = static_cast<double>(e - e * e + p2 * o);
  }
  return out;
}

}  // namespace

TEST(VarianceApprox, ModesFollowThePairwiseFormulaOnPartialSamples) {
  // Image 1 of a two-image store, so the sample must be drawn from the image's
  // own positions by local index. Coincident cells make tied keys.
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> pos(0, 8);
  const int c0 = 25, c = 70;
  std::vector<double> x, y;
  std::vector<int> type;
  for (int i = 0; i < c0 + c; ++i) {
    x.push_back(pos(rng));
    y.push_back(pos(rng));
    type.push_back(i % 3);
  }
  for (int i = c0 + 1; i < c0 + 10; i += 2) {
    x[i] = x[i - 1];
    y[i] = y[i - 1];
  }
  std::shuffle(type.begin() + c0, type.end(), rng);
  Dataset d(x, y, type, {0, c0, c0 + c}, 3);
  const std::vector<double> xi(x.begin() + c0, x.end()), yi(y.begin() + c0, y.end());
  const std::vector<int> ti(type.begin() + c0, type.end());

  // Reference sample: the s smallest (key, local index) by a full sort.
  std::vector<std::uint64_t> keys(c);
  for (int i = 0; i < c; ++i) keys[i] = raravuzi::coordinate_key(xi[i], yi[i]);
  std::vector<int> by_key(c);
  for (int i = 0; i < c; ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(),
            [&](int a, int b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });

  for (double r : {0.9, 1.6}) {
    d.build_radius_index(r);
    std::vector<std::int64_t> starts;
    std::vector<int> nb;
    d.own_neighbour_lists(1, false, starts, nb);
    for (int mode : {1, 2, 3, 5}) {
      for (int s : {-2, 1, 9, 35, c, c + 4}) {
        const int taken = std::min(c, std::max(s, 1));
        const std::vector<int> sample(by_key.begin(), by_key.begin() + taken);
        const std::vector<double> want =
            pairwise_approx(xi, yi, ti, 3, r, mode == 5 ? 0 : mode, sample);
        double got[3] = {-1, -1, -1};
        const raravuzi::VarianceMode m = raravuzi::variance_mode(mode);
        d.self_variance_approx(1, starts, nb, r, m, s, got);
        const std::vector<double> all = d.self_variances(false, true, m, s);
        for (int t = 0; t < 3; ++t) {
          EXPECT_NEAR(got[t], want[t], 1e-9 * (1 + std::fabs(want[t])))
              << "r=" << r << " mode=" << mode << " s=" << s << " t=" << t;
          EXPECT_EQ(all[3 + t], got[t]);
        }
      }
    }
  }
}
