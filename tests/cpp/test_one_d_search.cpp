#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/one_d_search.h"

using raravuzi::brent_root;
using raravuzi::grow_upper_end;
using raravuzi::regula_falsi;

namespace {
const double kLargest = std::numeric_limits<double>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(GrowUpperEnd, StopsAtTheFirstPointAtOrBelowZero) {
  int calls = 0;
  // gap > 0 below 1000: 1e-4 * 4^k first reaches 1000 at k = 12.
  const auto b = grow_upper_end(
      [&](double t) {
        ++calls;
        return 1000 - t;
      },
      1e-4, 4);
  EXPECT_TRUE(b.bounded);
  EXPECT_DOUBLE_EQ(b.upper, 1e-4 * std::pow(4.0, 12));
  EXPECT_DOUBLE_EQ(b.gap, 1000 - b.upper);
  EXPECT_EQ(calls, 13);
}

TEST(GrowUpperEnd, GoesOnToTheLargestFiniteValue) {
  // A root far beyond 1e-4 * 4^17: the old fixed number of steps stopped short.
  const double root = 5.5e7;
  const auto far = grow_upper_end([&](double t) { return 1 - t / root; }, 1e-4, 4);
  EXPECT_TRUE(far.bounded);
  EXPECT_GE(far.upper, root);
  EXPECT_LT(far.upper, 4 * root);

  // Positive everywhere: the largest finite value is tried, then the root is unbounded.
  double last = 0;
  const auto none = grow_upper_end(
      [&](double t) {
        last = t;
        return 1.0;
      },
      1e-4, 4);
  EXPECT_FALSE(none.bounded);
  EXPECT_EQ(none.upper, kLargest);
  EXPECT_EQ(last, kLargest);

  // A root between the last power step and the largest value is bracketed there.
  const auto top = grow_upper_end([&](double t) { return t < 1e308 ? 1.0 : -1.0; }, 1e-4, 4);
  EXPECT_TRUE(top.bounded);
  EXPECT_EQ(top.upper, kLargest);
}

TEST(GrowUpperEnd, NanStopsTheGrowth) {
  const auto b = grow_upper_end([](double t) { return t > 1 ? std::nan("") : 1.0; }, 1e-4, 4);
  EXPECT_TRUE(b.bounded);
  EXPECT_TRUE(std::isnan(b.gap));
  EXPECT_GT(b.upper, 1);
}

TEST(RootFinders, FindKnownRoots) {
  struct Case {
    const char* what;
    double (*f)(double);
    double lo, hi, root;
  };
  const Case cases[] = {
      {"sqrt 2", [](double x) { return x * x - 2; }, 0, 4, std::sqrt(2.0)},
      {"log 5", [](double x) { return std::exp(x) - 5; }, 0, 10, std::log(5.0)},
      {"decreasing", [](double x) { return 3 - x * x * x; }, 0, 2, std::cbrt(3.0)},
      {"flat start", [](double x) { return std::pow(x, 9) - 1e-9; }, 0, 1, 0.1},
  };
  for (const Case& c : cases) {
    const double b = brent_root(c.f, c.lo, c.hi, c.f(c.lo), c.f(c.hi), 0);
    EXPECT_NEAR(b, c.root, 4e-15 * c.root) << c.what;
    const double r = regula_falsi(c.f, c.lo, c.hi, c.f(c.lo), c.f(c.hi), 1e-12);
    EXPECT_NEAR(r, c.root, 2e-12 * std::max(c.root, 1.0)) << c.what;
  }
}

TEST(RootFinders, EndsWithoutASignChangeAndAtAnExactZero) {
  auto f = [](double x) { return x * x + 1; };
  const double b = brent_root(f, 0, 3, f(0), f(3), 0);
  EXPECT_GE(b, 0);
  EXPECT_LE(b, 3);
  auto g = [](double x) { return x - 2; };
  EXPECT_EQ(brent_root(g, 2, 5, g(2), g(5), 0), 2);
  EXPECT_EQ(brent_root(g, 0, 2, g(0), g(2), 0), 2);
}

TEST(BrentMinimise, FindsKnownMinimaAndStepsAroundInfAndNaN) {
  struct Case {
    const char* what;
    double (*f)(double);
    double lower, upper, minimum, slack;
  };
  const Case cases[] = {
      // Flat minima are found to the square root (quartic: fourth root) of the
      // rounding in f.
      {"quadratic", [](double x) { return (x - 0.3) * (x - 0.3); }, 0.0, 1.0, 0.3, 1e-7},
      {"quartic", [](double x) { return std::pow(x - 2.5, 4); }, 1.0, 4.0, 2.5, 1e-3},
      {"cosine", [](double x) { return std::cos(x); }, 2.0, 4.0, M_PI, 1e-7},
      {"+inf right of 0.5",
       [](double x) { return x > 0.5 ? kInf : (x - 0.2) * (x - 0.2); }, 0.0, 1.0, 0.2, 1e-7},
      {"NaN right of 0.5",
       [](double x) { return x > 0.5 ? kNaN : (x - 0.2) * (x - 0.2); }, 0.0, 1.0, 0.2, 1e-7},
      {"minimum at the left end", [](double x) { return x; }, 0.0, 1.0, 0.0, 1e-9},
  };
  for (const Case& c : cases) {
    const double tol = 1e-10;
    const double x = raravuzi::brent_minimise(c.f, c.lower, c.upper, tol);
    EXPECT_NEAR(x, c.minimum, c.slack) << c.what;
    EXPECT_GE(x, c.lower) << c.what;
    EXPECT_LE(x, c.upper) << c.what;
  }
}

// With no tolerance and the minimum at 0, the stopping test never holds: the
// search must still end, after the first evaluation and 500 more.
TEST(BrentMinimise, StopsAfter500Iterations) {
  int calls = 0;
  const double x = raravuzi::brent_minimise(
      [&calls](double t) {
        ++calls;
        return std::fabs(t);
      },
      -1.0, 1.0, 0.0);
  EXPECT_EQ(calls, 501);
  EXPECT_LT(std::fabs(x), 1e-12);
}
