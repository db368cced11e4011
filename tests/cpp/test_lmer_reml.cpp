#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fitters/core/lmer_reml.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The pivot rule: strictly positive pivots only, read from the lower triangle.
TEST(CholInverse, InvertsFromTheLowerTriangleAndRefusesNonPositivePivots) {
  // A = L L' with L = [[2,0,0],[1,3,0],[-1,2,1]]: pivots 4, 9, 1, so log det = log 36.
  // The upper triangle holds NaN: it must never be read.
  const std::vector<double> a = {4, kNaN, kNaN, 2, 10, kNaN, -2, 5, 6};
  const std::vector<double> full = {4, 2, -2, 2, 10, 5, -2, 5, 6};
  std::vector<double> inv;
  double log_det = 99.0;
  ASSERT_TRUE(raravuzi::chol_inverse(a, 3, inv, log_det));
  EXPECT_NEAR(log_det, std::log(36.0), 1e-14);
  ASSERT_EQ(inv.size(), 9u);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += full[i * 3 + k] * inv[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14) << i << "," << j;
      EXPECT_EQ(inv[i * 3 + j], inv[j * 3 + i]);
    }

  struct Case {
    const char* what;
    std::vector<double> a;
    int n;
  };
  const Case refused[] = {
      {"zero second pivot", {1, 0, 1, 1}, 2},
      {"negative first pivot", {-1, 0, 0, 1}, 2},
      {"NaN pivot", {kNaN, 0, 0, 1}, 2},
      {"NaN below the diagonal", {1, 0, kNaN, 1}, 2},
      {"zero column", {0, 0, 0, 5}, 2},
  };
  for (const Case& c : refused) {
    double ld = 0.0;
    EXPECT_FALSE(raravuzi::chol_inverse(c.a, c.n, inv, ld)) << c.what;
  }

  std::vector<double> empty = {1.0};
  log_det = 5.0;
  EXPECT_TRUE(raravuzi::chol_inverse({}, 0, empty, log_det));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(log_det, 0.0);
}

// Two columns, the second a multiple of the first plus a part orthogonal to
// it: its pivot is delta / (1 + delta) of its diagonal. Scaling the columns by
// any factors keeps that ratio, so the verdict depends on delta alone; a pivot
// this small against its diagonal is refused like a zero one.
TEST(CholInverse, RefusesPivotsSmallAgainstTheirDiagonalWhateverTheScale) {
  struct Case {
    double delta;
    bool ok;
  };
  const Case cases[] = {{1e-2, true}, {1e-8, true}, {1e-9, true},  {1e-11, false},
                        {1e-13, false}, {1e-16, false}, {0.0, false}};
  const double scales[] = {1e-100, 1e-5, 0.3, 1.0, 7e6, 1e100};
  for (const Case& c : cases)
    for (double s1 : scales)
      for (double s2 : scales) {
        // Columns u and s2/s1 (u + e), with u'u = 1, u'e = 0 and e'e = delta.
        const std::vector<double> a = {s1 * s1, 0.0, s1 * s2, s2 * s2 * (1.0 + c.delta)};
        std::vector<double> inv;
        double log_det = 0.0;
        const bool ok = raravuzi::chol_inverse(a, 2, inv, log_det);
        EXPECT_EQ(ok, c.ok) << c.delta << " " << s1 << " " << s2;
        if (ok) {
          // det = s1^2 s2^2 delta, formed in logs to stay in range.
          const double expected = 2.0 * std::log(s1) + 2.0 * std::log(s2) + std::log(c.delta);
          EXPECT_NEAR(log_det, expected, 1e-6 * std::fabs(expected) + 1e-6);
        }
      }
}

TEST(MatVec, MultipliesRowMajor) {
  const std::vector<double> y = raravuzi::mat_vec(2, {1, 2, 3, 4}, {10, 1});
  EXPECT_EQ(y, (std::vector<double>{12, 34}));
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

TEST(ThetaGrid, AccumulatesTheExponents) {
  const std::vector<double> grid = raravuzi::reml_theta_grid();
  ASSERT_EQ(grid.size(), 162u);
  EXPECT_EQ(grid[0], 0.0);
  EXPECT_DOUBLE_EQ(grid[1], 1e-4);
  EXPECT_NEAR(grid[81], 1.0, 1e-12);
  // -4 + 0.05 * 160 computed afresh is exactly 4; the accumulated sum falls short.
  EXPECT_LT(grid[161], 1e4);
  EXPECT_NEAR(grid[161], 9999.999999999734, 1e-9);
  for (std::size_t k = 2; k < grid.size(); ++k)
    EXPECT_NEAR(grid[k] / grid[k - 1], std::pow(10.0, 0.05), 1e-12);
}

TEST(FirstMinimum, TiesKeepTheFirstAndNaNNeverWins) {
  struct Case {
    std::vector<double> values;
    std::size_t best;
  };
  const Case cases[] = {
      {{3, 1, 1, 2}, 1},
      {{1, 1, 1}, 0},
      {{3, kNaN, 2, kNaN}, 2},
      {{kNaN, 1, 0}, 0},  // a NaN at theta = 0 is never replaced
      {{kInf, kInf, 5}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(raravuzi::first_minimum(c.values), c.best);
}

// Two rows, three groups, two columns: every sum by hand.
TEST(LmerWorkspace, SumsOneRowAtATime) {
  const double design[] = {1, 1, 1, 2, -1, 0};  // column-major 3 x 2
  const double y[] = {1, 2, 3};
  const double w[] = {2, 0.5, 1};
  const int group[] = {3, 1, 3};
  const raravuzi::LmerWorkspace ws = raravuzi::lmer_workspace(design, 3, 2, y, w, group, 3);
  EXPECT_EQ(ws.group_w, (std::vector<double>{0.5, 0, 3}));
  EXPECT_EQ(ws.group_wy, (std::vector<double>{1, 0, 5}));
  EXPECT_EQ(ws.group_wx, (std::vector<double>{0.5, -0.5, 0, 0, 3, 4}));
  EXPECT_EQ(ws.xtwx, (std::vector<double>{3.5, 3.5, 3.5, 8.5}));
  EXPECT_EQ(ws.xtwy, (std::vector<double>{6, 3}));
  EXPECT_EQ(ws.ytwy, 2 + 2 + 9);
}

// A group with negative weight makes log1p(lambda n_g) NaN beyond
// theta = 1e-5 while the criterion falls just above 0: the grid favours 0, the
// probe at 1e-7 is better, and Brent's first point (3.8e-5) is NaN, so Brent
// never leaves it. A NaN criterion must not become the optimum.
TEST(RemlTheta, NaNCriterionAfterBrentFallsBackToTheGrid) {
  raravuzi::LmerWorkspace ws;
  ws.n_obs = 2;
  ws.n_coef = 0;
  ws.n_groups = 1;
  ws.group_w = {-1e10};
  ws.group_wy = {0.0};
  ws.ytwy = 1.0;
  ASSERT_EQ(raravuzi::reml_criterion(ws, 0.0), 0.0);
  ASSERT_LT(raravuzi::reml_criterion(ws, 1e-7), 0.0);
  ASSERT_TRUE(std::isnan(raravuzi::reml_criterion(ws, 3.8e-5)));
  const raravuzi::RemlTheta chosen = raravuzi::reml_theta(ws);
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.theta, 0.0);
}

// Every group weight 0: the criterion is the same at every theta, so the first
// grid value (0) wins and the probe is not strictly better.
TEST(RemlTheta, FlatCriterionKeepsZero) {
  const double design[] = {1, 2, 3, 4};
  const double y[] = {1, 0, 2, 5};
  const double w[] = {0, 0, 0, 0};
  const int group[] = {1, 2, 1, 2};
  raravuzi::LmerWorkspace ws = raravuzi::lmer_workspace(design, 4, 1, y, w, group, 2);
  // Zero weights leave X'WX singular; give the all-row sums a value of their own.
  ws.xtwx = {1.0};
  ws.xtwy = {0.5};
  ws.ytwy = 2.0;
  const raravuzi::RemlTheta chosen = raravuzi::reml_theta(ws);
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.theta, 0.0);
}
