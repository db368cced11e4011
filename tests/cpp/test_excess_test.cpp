// What no routine reaches: excess_tau2 on its own, the cores' own refusals,
// and the excess test on several threads at once (the pair tests call it
// from their workers).
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stats/excess_test.h"

namespace {

using raravuzi::ExcessResult;
using raravuzi::ImageRows;

struct Fixture {
  ImageRows rows;
  std::vector<int> unit, group;
};

// Eight units, three images each, spread between units so that tau2 > 0.
Fixture fixture(unsigned seed) {
  Fixture f;
  unsigned state = seed;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) & 0xffff) / 65536.0;
  };
  for (int u = 0; u < 8; ++u) {
    const double effect = 6 * (next() - 0.5);
    for (int k = 0; k < 3; ++k) {
      const double n = 5 + 10 * next(), E = 1 + 4 * next(), v = n * (0.5 + next());
      f.rows.img.push_back(static_cast<int>(f.unit.size()));
      f.rows.O.push_back(E + n * (effect + 0.3 * (u % 2)) + (next() - 0.5) * std::sqrt(v));
      f.rows.E.push_back(E);
      f.rows.n.push_back(n);
      f.rows.v.push_back(v);
      f.unit.push_back(u);
      f.group.push_back(u % 2);
    }
  }
  return f;
}

bool same(const ExcessResult& a, const ExcessResult& b) {
  return a.ok == b.ok && a.reason == b.reason && a.difference == b.difference && a.se == b.se &&
         a.df == b.df && a.p == b.p && a.tau2 == b.tau2 && a.influence == b.influence &&
         a.image_weight == b.image_weight && a.n_eff == b.n_eff;
}

// A refused test reports its reason, p 1, its other numbers 0 and no
// per-row results.
void expect_refused(const ExcessResult& r, const char* reason) {
  SCOPED_TRACE(reason);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, reason);
  EXPECT_EQ(r.p, 1);
  EXPECT_EQ(r.tau2, 0);
  EXPECT_EQ(r.difference, 0);
  EXPECT_TRUE(r.influence.empty() && r.image_weight.empty());
}

TEST(ExcessTau2, IsTheTau2OfTheTestAndIgnoresNUnits) {
  const Fixture f = fixture(3);
  const double tau2 = raravuzi::excess_tau2(f.rows, f.unit, f.group, 8);
  EXPECT_GT(tau2, 0);
  EXPECT_EQ(tau2, raravuzi::excess_tau2(f.rows, f.unit, f.group, 0));
  const ExcessResult r = raravuzi::excess_test(f.rows, f.unit, f.group, 8, true,
                                               raravuzi::Variance::standard, false);
  EXPECT_EQ(r.tau2, tau2);
  // Two units in all: no degrees of freedom for a search.
  Fixture two = f;
  for (int& u : two.unit) u %= 2;
  EXPECT_EQ(raravuzi::excess_tau2(two.rows, two.unit, two.group, 2), 0);
}

// Q(tau2) of the unit means by brute force: per group the weighted mean of the
// unit means, then the weighted squared deviations from it.
double brute_q(const Fixture& f, double tau2) {
  std::vector<double> info(64, 0), score(64, 0);
  std::vector<int> grp(64, -1);
  for (std::size_t i = 0; i < f.unit.size(); ++i) {
    const int u = f.unit[i];
    info[u] += f.rows.n[i] * f.rows.n[i] / f.rows.v[i];
    score[u] += (f.rows.O[i] - f.rows.E[i]) * f.rows.n[i] / f.rows.v[i];
    grp[u] = f.group[i] == 0 ? 0 : 1;
  }
  double q = 0;
  for (int g = 0; g < 2; ++g) {
    double sw = 0, swy = 0;
    for (int u = 0; u < 64; ++u)
      if (grp[u] == g) {
        const double w = 1 / (1 / info[u] + tau2);
        sw += w;
        swy += w * score[u] / info[u];
      }
    for (int u = 0; u < 64; ++u)
      if (grp[u] == g) {
        const double d = score[u] / info[u] - swy / sw;
        q += d * d / (1 / info[u] + tau2);
      }
  }
  return q;
}

TEST(ExcessTau2, IsTheRootBeyondTheFirstBracketOrNaN) {
  const double cap = 1717986.9184;  // 1e-4 * 4^17, the old end of the bracket
  Fixture f = fixture(3);
  for (std::size_t i = 0; i < f.rows.O.size(); ++i)  // unit effects 1e4 times wider
    f.rows.O[i] = f.rows.E[i] + 1e4 * (f.rows.O[i] - f.rows.E[i]);
  ASSERT_GT(brute_q(f, cap), 6);
  const double tau2 = raravuzi::excess_tau2(f.rows, f.unit, f.group, 8);
  EXPECT_GT(tau2, 10 * cap);
  EXPECT_NEAR(brute_q(f, tau2), 6, 1e-11);
  EXPECT_GT(brute_q(f, tau2 * (1 - 1e-9)), 6);
  EXPECT_LT(brute_q(f, tau2 * (1 + 1e-9)), 6);

  // Means 1e158 apart on variances of 1e10: Q stays above 6 at every finite
  // tau2, so there is no root.
  Fixture far = fixture(3);
  for (std::size_t i = 0; i < far.rows.O.size(); ++i) {
    far.rows.O[i] = 1e158 * (far.unit[i] % 3 - 1.0);
    far.rows.E[i] = 0;
    far.rows.n[i] = 1;
    far.rows.v[i] = 1e10;
  }
  EXPECT_TRUE(std::isnan(raravuzi::excess_tau2(far.rows, far.unit, far.group, 8)));
  const ExcessResult r = raravuzi::excess_test(far.rows, far.unit, far.group, 8, true,
                                               raravuzi::Variance::standard, false);
  expect_refused(r, "tau2_unbounded");

  // The images of one unit that far apart: no between-image variance either.
  for (std::size_t i = 0; i < far.rows.O.size(); ++i) far.rows.O[i] = 1e158 * (i % 3 - 1.0);
  double t = 0;
  raravuzi::image_heterogeneity_rows(far.rows, far.unit, &t);
  EXPECT_TRUE(std::isnan(t));
}

TEST(ExcessTest, ZeroSeIsRefusedAloneAndKeptForThePairTests) {
  // Every image of a group has the same estimate, 0.1 or 0.3, on rows of no
  // special form: the unit means differ by rounding only.
  Fixture f = fixture(6);
  for (std::size_t i = 0; i < f.rows.O.size(); ++i)
    f.rows.O[i] = f.rows.E[i] + f.rows.n[i] * (f.group[i] == 0 ? 0.1 : 0.3);
  for (bool random : {true, false}) {
    const ExcessResult alone = raravuzi::excess_test(f.rows, f.unit, f.group, 8, random,
                                                     raravuzi::Variance::standard, false);
    expect_refused(alone, "no_variation");
    const ExcessResult kept = raravuzi::excess_test_keeping_zero_se(
        f.rows, f.unit, f.group, 8, random, raravuzi::Variance::standard, false);
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.se, 0);
    EXPECT_NEAR(kept.difference, 0.2, 1e-14);
    EXPECT_EQ(kept.influence, std::vector<double>(8, 0.0));
  }
  // The Hartung-Knapp floor is the model variance, never 0: tested.
  const ExcessResult hk = raravuzi::excess_test(f.rows, f.unit, f.group, 8, true,
                                                raravuzi::Variance::hartung_knapp, false);
  EXPECT_TRUE(hk.ok);
  EXPECT_GT(hk.se, 0);
}

TEST(ExcessTau2, RefusesAUnitInBothGroups) {
  Fixture f = fixture(4);
  f.group[0] = 3;  // unit 0's first image in the comparison group
  for (auto call : {+[](const Fixture& x) { raravuzi::excess_tau2(x.rows, x.unit, x.group, 8); },
                    +[](const Fixture& x) {
                      raravuzi::excess_test(x.rows, x.unit, x.group, 8, false,
                                            raravuzi::Variance::standard, false);
                    }}) {
    try {
      call(f);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "excess_test: a unit spans both groups");
    }
  }
  f.group[0] = -1;  // left out instead: no second group
  EXPECT_NO_THROW(raravuzi::excess_tau2(f.rows, f.unit, f.group, 8));
}

TEST(ExcessHelpers, NegativeGroupCountIsALengthError) {
  const Fixture f = fixture(5);
  EXPECT_THROW(raravuzi::effective_units(f.rows, f.unit, f.group, -1, 0), std::length_error);
  EXPECT_THROW(raravuzi::informative_units(f.rows, f.unit, f.group, -1), std::length_error);
  // A null tau2_out is allowed.
  EXPECT_EQ(raravuzi::image_heterogeneity_rows(f.rows, f.unit, nullptr).O.size(), f.rows.O.size());
}

TEST(ExcessTest, SameResultsOnConcurrentThreads) {
  std::vector<Fixture> fx;
  std::vector<ExcessResult> serial;
  for (unsigned s = 0; s < 8; ++s) {
    fx.push_back(fixture(10 + s));
    serial.push_back(raravuzi::excess_test(fx[s].rows, fx[s].unit, fx[s].group, 8, true,
                                           raravuzi::Variance::hartung_knapp, false));
  }
  std::vector<ExcessResult> threaded(fx.size());
  std::vector<std::thread> pool;
  for (std::size_t s = 0; s < fx.size(); ++s)
    pool.emplace_back([&, s] {
      for (int rep = 0; rep < 20; ++rep) {
        double t;
        raravuzi::image_heterogeneity_rows(fx[s].rows, fx[s].unit, &t);
        threaded[s] = raravuzi::excess_test(fx[s].rows, fx[s].unit, fx[s].group, 8, true,
                                            raravuzi::Variance::hartung_knapp, false);
      }
    });
  for (std::thread& t : pool) t.join();
  for (std::size_t s = 0; s < fx.size(); ++s) EXPECT_TRUE(same(threaded[s], serial[s])) << s;
}

}  // namespace
