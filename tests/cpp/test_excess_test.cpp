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
