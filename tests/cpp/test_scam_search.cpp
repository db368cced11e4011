#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "fitters/core/scam_fit.h"
#include "fitters/core/scam_search.h"
#include "shared/eigen.h"
#include "test_scam_fixtures.h"

namespace {

using Vec = std::vector<double>;
using raravuzi::ScamProblem;
using raravuzi::ScamScore;
using raravuzi::ScamStep;
using namespace scam_fixtures;

}  // namespace

namespace {

// A scorer with a known curve f(a) along rho + a dir from rho = 0 (m = 1),
// recording the step lengths a it was asked for.
struct Curve {
  std::function<double(double)> f, df;
  std::vector<double> asked;
  ScamStep search(double dir, double alpha_max = 2.0, double alpha_min = 1e-12) {
    const raravuzi::ScamScorer score_at = [this, dir](const Vec& x) {
      const double a = x[0] / dir;
      asked.push_back(a);
      ScamScore s;
      s.ok = true;
      s.gcv = f(a);
      s.grad = {df(a) / dir};
      return s;
    };
    return raravuzi::scam_line_search(score_at, {0.0}, {dir}, std::fabs(dir), df(0.0), f(0.0),
                                      alpha_max, alpha_min);
  }
};

}  // namespace

TEST(ScamLineSearch, AcceptsByThePhasesRules) {
  struct Case {
    const char* what;
    std::function<double(double)> f, df;
    double dir, alpha_max;
    std::vector<double> asked;  // step lengths tried, in order (dir = 1 except as noted)
    double alpha;
    bool update, max_step;
  };
  const Case cases[] = {
      // Both conditions at the first trial: one evaluation.
      {"first trial", [](double a) { return (a - 1) * (a - 1); }, [](double a) { return 2 * (a - 1); },
       1.0, 2.0, {1.0}, 1.0, true, false},
      // f(1) = 0.49 fails; the quadratic through f0 = 0.09, slope -0.6 and f(1)
      // has its minimum at 0.6 / (2 (0.49 - 0.09 + 0.6)) = 0.3, where d = 0.
      {"quadratic backtrack", [](double a) { return (a - 0.3) * (a - 0.3); },
       [](double a) { return 2 * (a - 0.3); }, 1.0, 2.0, {1.0, 0.3}, 0.3, true, false},
      // f = -a + 10 a^4: f(1) = 9 gives the quadratic step 1 / (2 (9 + 1)) = 0.05,
      // floored to 0.1, still steep (d = -0.96); the zoom between 0.1 and 1
      // tries 0.1 + max(0.2 * 0.9, q = 0.039) = 0.28, where |d| = 0.12 < 0.9.
      {"zoom", [](double a) { return -a + 10 * std::pow(a, 4); },
       [](double a) { return -1 + 40 * std::pow(a, 3); }, 1.0, 2.0, {1.0, 0.1, 0.28}, 0.28, true, false},
      // A steep straight descent, |dir| = 5: alpha = 1 passes sufficient decrease
      // but not curvature, and the expansion is not entered.
      {"capped direction", [](double a) { return -a; }, [](double) { return -1.0; }, 5.0, 1.0,
       {1.0}, 1.0, false, true},
      // The same with |dir| = 4: doubling to alpha_max = 2, accepted there
      // without the update.
      {"expansion to alpha_max", [](double a) { return -a; }, [](double) { return -1.0; }, 4.0, 2.0,
       {1.0, 2.0}, 2.0, false, true},
      // f = (a - 12)^2 / 24 (slope -1): at 1 d = -11/12 fails the curvature
      // test, at 2 d = -10/12 passes it, and the expansion stops there.
      {"expansion stops at curvature", [](double a) { return (a - 12) * (a - 12) / 24; },
       [](double a) { return (a - 12) / 12; }, 1.0, 4.0, {1.0, 2.0}, 2.0, true, false},
      // A NaN first value makes the quadratic step NaN: halved to 0.5, the
      // minimum of f = (a - 0.5)^2.
      {"NaN first value", [](double a) { return a == 1 ? kNaN : (a - 0.5) * (a - 0.5); },
       [](double a) { return 2 * (a - 0.5); }, 1.0, 2.0, {1.0, 0.5}, 0.5, true, false},
  };
  for (const Case& c : cases) {
    Curve curve{c.f, c.df, {}};
    const ScamStep s = curve.search(c.dir, c.alpha_max);
    ASSERT_EQ(curve.asked.size(), c.asked.size()) << c.what;
    for (std::size_t k = 0; k < c.asked.size(); ++k)
      EXPECT_NEAR(curve.asked[k], c.asked[k], 1e-14) << c.what << ", trial " << k;
    EXPECT_NEAR(s.alpha, c.alpha, 1e-14) << c.what;
    EXPECT_NEAR(s.x[0], c.alpha * c.dir, 1e-13) << c.what;
    EXPECT_NEAR(s.f, c.f(c.alpha), 1e-12) << c.what;
    EXPECT_EQ(s.update, c.update) << c.what;
    EXPECT_EQ(s.max_step, c.max_step) << c.what;
    EXPECT_FALSE(s.failed) << c.what;
  }
}

TEST(ScamLineSearch, FailsAtTheStartWhenNoStepDecreasesEnough) {
  struct Case {
    const char* what;
    double alpha_min;
    std::size_t trials;  // before the re-scoring of rho
  };
  const Case cases[] = {
      // f = 1 everywhere above f0 = 0: 1 -> 0.25 (quadratic), below alpha_min = 0.3.
      {"below alpha_min", 0.3, 2},
      // alpha_min never reached: the 30th backtracking computation ends the
      // phase; its last trial failed sufficient decrease, so it is not taken.
      {"backtracking exhausted", 1e-300, 30},
  };
  for (const Case& c : cases) {
    Curve curve{[](double a) { return a == 0 ? 0.0 : 1.0; }, [](double) { return -1.0; }, {}};
    const ScamStep s = curve.search(1.0, 2.0, c.alpha_min);
    EXPECT_TRUE(s.failed) << c.what;
    EXPECT_TRUE(s.update) << c.what;
    EXPECT_FALSE(s.max_step) << c.what;
    ASSERT_EQ(curve.asked.size(), c.trials + 1) << c.what;
    EXPECT_EQ(curve.asked.back(), 0.0) << c.what;  // rho scored again
    EXPECT_EQ(s.x, Vec({0.0})) << c.what;
    EXPECT_EQ(s.f, 0.0) << c.what;
    EXPECT_NEAR(curve.asked[1], 0.25, 1e-15) << c.what;
    for (std::size_t k = 1; k + 1 < curve.asked.size(); ++k) {
      EXPECT_GE(curve.asked[k], 0.1 * curve.asked[k - 1] * (1 - 1e-15)) << c.what << k;
      EXPECT_LE(curve.asked[k], 0.5 * curve.asked[k - 1] * (1 + 1e-15)) << c.what << k;
    }
  }
}

TEST(ScamLineSearch, ANegativeCubicDiscriminantHalvesTheStep) {
  // Ascent direction (slope +1, f0 = 0): f(1) = 1 gives the quadratic step
  // -1 / 0 = -inf, floored to 0.1. f(0.1) = 0.09 then gives r1 = -0.01,
  // r2 = 0, A = 10/9, Bc = -10/9 and Bc^2 - 3 A slope = 100/81 - 10/3 < 0,
  // so the third trial is at 0.5 * 0.1; the next step falls below 0.04.
  Curve curve{[](double a) { return a == 0 ? 0.0 : (std::fabs(a - 0.1) < 1e-15 ? 0.09 : 1.0); },
              [](double) { return 1.0; }, {}};
  const ScamStep s = curve.search(1.0, 2.0, 0.04);
  ASSERT_EQ(curve.asked.size(), 5u);
  EXPECT_NEAR(curve.asked[1], 0.1, 1e-15);
  EXPECT_NEAR(curve.asked[2], 0.05, 1e-15);
  EXPECT_LT(curve.asked[3], 0.04);
  EXPECT_EQ(curve.asked[4], 0.0);
  EXPECT_TRUE(s.failed);
}

TEST(ScamLineSearch, AZoomThatNeverMeetsCurvatureFallsBackToLo) {
  // f = -a up to a cliff at K, 1 beyond: the slope stays -1, so no trial
  // meets the curvature test and the bracket closes on K until its width is
  // below alpha_min = 1e-3. The sequences were worked through by hand from
  // the rules: backtracking reaches 0.25 (then zoom 0.4, ...), the expansion
  // doubles 1 to 2 (then zoom 1.2, ...).
  struct Case {
    const char* what;
    double cliff, dir;
    std::size_t trials;  // before the re-scoring of lo
    double third, last, lo;
    bool max_step;
  };
  const Case cases[] = {
      // 0.29997 * 16.48 < 4.95 < 0.30078 * 16.48: the maximum-step test reads
      // the last trial, not lo.
      {"backtrack, then zoom", 0.3, 16.48, 14, 0.4, 0.300778774528, 0.29997346816, true},
      {"expansion, then zoom", 1.5, 3.0, 15, 1.2, 1.4992323985408, 1.4992323985408, false},
  };
  for (const Case& c : cases) {
    const double cliff = c.cliff;
    Curve curve{[cliff](double a) { return a <= cliff ? -a : 1.0; }, [](double) { return -1.0; }, {}};
    const ScamStep s = curve.search(c.dir, 2.0, 1e-3);
    ASSERT_EQ(curve.asked.size(), c.trials + 1) << c.what;
    EXPECT_NEAR(curve.asked[2], c.third, 1e-12) << c.what;
    EXPECT_NEAR(curve.asked[c.trials - 1], c.last, 1e-12) << c.what;
    EXPECT_NEAR(curve.asked.back(), c.lo, 1e-12) << c.what;  // lo scored again
    EXPECT_NEAR(s.alpha, c.lo, 1e-12) << c.what;
    EXPECT_NEAR(s.x[0], c.lo * c.dir, 1e-11) << c.what;
    EXPECT_NEAR(s.f, -c.lo, 1e-12) << c.what;
    EXPECT_FALSE(s.update) << c.what;
    EXPECT_EQ(s.max_step, c.max_step) << c.what;
    EXPECT_FALSE(s.failed) << c.what;
  }
}

namespace {

using raravuzi::ScamIterations;
using raravuzi::ScamSearchResult;
using raravuzi::ScamStop;

// Both stages, with the start Hessian decomposed by Eigen's own symmetric
// solver in place of R's eigen().
ScamSearchResult two_stage_search(ScamProblem prob, const Vec& start, const std::vector<int>& first,
                                  const std::vector<int>& size) {
  raravuzi::ScamSearchStart st = raravuzi::scam_search_start(std::move(prob), start, first, size);
  const int m = static_cast<int>(st.rho.size());
  Vec values, vectors;
  if (st.ok && m > 0) {
    using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(
        Eigen::Map<const RowMatrix>(st.hessian.data(), m, m));
    values.assign(eig.eigenvalues().data(), eig.eigenvalues().data() + m);
    vectors.resize(static_cast<std::size_t>(m) * m);
    Eigen::Map<RowMatrix>(vectors.data(), m, m) = eig.eigenvectors();
  }
  return raravuzi::scam_search_finish(std::move(st), values, vectors);
}

// GCV of the problem as given, cold-started from the same working values at
// every rho; +inf where the fit does not converge.
double gcv_at(const ScamProblem& prob, const Vec& rho, const Vec& cold) {
  Vec warm = cold;
  return raravuzi::scam_gcv(rho, prob, warm).gcv;
}

const Vec kHingeStart = {0.0, 0.1, 0.1, 0.1, 0.1};
const Vec kHingeCold = {0.0, std::log(0.1), std::log(0.1), std::log(0.1), std::log(0.1)};

}  // namespace

TEST(ScamSearch, OneSmoothingParameterLandsOnTheGridMinimumOfGcv) {
  // The increasing hinge curve with one first-difference penalty on the log
  // increments; its intercept goes on the free basis and the penalty is
  // measured per mean square of y inside the search. The reference scans
  // GCV of the problem as given on a grid of rho, then refines the best cell
  // by golden sections.
  const ScamProblem prob = problem_from(hinge_rows(), kMono, {first_difference_penalty()});
  const ScamSearchResult r = two_stage_search(prob, kHingeStart, {1}, {4});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.stop, ScamStop::gradient);
  const auto g = [&](double rho) { return gcv_at(prob, {rho}, kHingeCold); };
  double best = -12.0, best_gcv = g(best);
  for (double rho = -12.0; rho <= 12.0; rho += 0.05) {
    const double v = g(rho);
    if (v < best_gcv) {
      best = rho;
      best_gcv = v;
    }
  }
  double lo = best - 0.05, hi = best + 0.05;
  const double phi = 0.5 * (std::sqrt(5.0) - 1.0);
  while (hi - lo > 1e-9) {
    const double a = hi - phi * (hi - lo), b = lo + phi * (hi - lo);
    if (g(a) < g(b))
      hi = b;
    else
      lo = a;
  }
  const double rho_min = 0.5 * (lo + hi), gcv_min = g(rho_min);
  ASSERT_GT(rho_min, -11.0);  // an interior minimum, not the grid's end
  ASSERT_LT(rho_min, 11.0);
  // At the stop |g| max(1, |rho|) <= 6.0554e-6 GCV, so rho is within that
  // gradient over the curvature of the minimum, and GCV within its square
  // over the curvature; GCV itself is read to about 1e-11 by the two fits
  // (on the search's basis and as given).
  const double h = 1e-3;
  const double curvature = (g(rho_min + h) - 2.0 * gcv_min + g(rho_min - h)) / (h * h);
  ASSERT_GT(curvature, 0.0);
  const double grad_bound = 6.0554e-6 * gcv_min / std::max(1.0, std::fabs(rho_min));
  EXPECT_NEAR(r.rho[0], rho_min, 1.5 * grad_bound / curvature + 1e-8);
  EXPECT_GE(r.gcv, gcv_min * (1.0 - 1e-10));
  EXPECT_LE(r.gcv, gcv_min + grad_bound * grad_bound / curvature + 1e-10 * gcv_min);
  EXPECT_NEAR(r.gcv, g(r.rho[0]), 1e-10 * gcv_min);
}

TEST(ScamSearch, TwoSmoothingParametersEndAtAStationaryMinimumOfGcv) {
  // Twelve hinges over 120 rows: a first-difference penalty on the first six
  // slope increments and a second-difference one on the last six, monotone
  // (on the log increments) and free. The reference reads GCV of the problem
  // as given: central differences for the gradient and the curvature at the
  // search's point, and a grid of 41 x 41 points within 2 of it, none lower.
  const Rows d = many_hinge_rows(120, 12);
  const int p = 13;
  struct Case {
    const char* what;
    bool mono;
  };
  const Case cases[] = {{"monotone", true}, {"free", false}};
  for (const Case& c : cases) {
    std::vector<char> mono(p, c.mono ? 1 : 0);
    mono[0] = 0;
    const ScamProblem prob = problem_from(
        d, mono, {difference_penalty(p, 1, 6, 1), difference_penalty(p, 7, 6, 2)});
    Vec start(p, c.mono ? 0.1 : 0.0);
    start[0] = 0.0;
    const ScamSearchResult r = two_stage_search(prob, start, {1, 7}, {6, 6});
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.stop, ScamStop::gradient) << c.what;
    Vec cold = start;
    for (int i = 0; i < p; ++i)
      if (mono[i]) cold[i] = std::log(cold[i]);
    const auto g = [&](double a, double b) { return gcv_at(prob, {a, b}, cold); };
    const double x = r.rho[0], y = r.rho[1], h = 1e-3;
    EXPECT_NEAR(r.gcv, g(x, y), 1e-10 * r.gcv) << c.what;
    const double gx = (g(x + h, y) - g(x - h, y)) / (2 * h);
    const double gy = (g(x, y + h) - g(x, y - h)) / (2 * h);
    const double hxx = (g(x + h, y) - 2 * r.gcv + g(x - h, y)) / (h * h);
    const double hyy = (g(x, y + h) - 2 * r.gcv + g(x, y - h)) / (h * h);
    const double hxy =
        (g(x + h, y + h) - g(x + h, y - h) - g(x - h, y + h) + g(x - h, y - h)) / (4 * h * h);
    EXPECT_GT(hxx, 0.0) << c.what;
    EXPECT_GT(hxx * hyy - hxy * hxy, 0.0) << c.what;
    // The stop rule's gradient bound, beside the differences' own error
    // (GCV's rounding over h, and h^2 times its third derivative).
    const double grad_bound = 6.0554e-6 * r.gcv / std::max({1.0, std::fabs(x), std::fabs(y)});
    EXPECT_LE(std::fabs(gx), grad_bound + 1e-8 * r.gcv) << c.what;
    EXPECT_LE(std::fabs(gy), grad_bound + 1e-8 * r.gcv) << c.what;
    double grid_min = r.gcv;
    for (int i = -20; i <= 20; ++i)
      for (int j = -20; j <= 20; ++j) grid_min = std::min(grid_min, g(x + 0.1 * i, y + 0.1 * j));
    EXPECT_GE(grid_min, r.gcv * (1 - 1e-10)) << c.what;
  }
}

namespace {

// A scorer of a known surface in rho, recording the points it was asked for.
struct Surface {
  std::function<double(const Vec&)> f;
  std::function<Vec(const Vec&)> grad;
  std::vector<Vec> asked;
  ScamScore at(const Vec& x) {
    ScamScore s;
    s.ok = true;
    s.gcv = f(x);
    s.grad = grad(x);
    return s;
  }
  ScamIterations search(const Vec& rho0, const Vec& inv_hessian) {
    const raravuzi::ScamScorer score_at = [this](const Vec& x) {
      asked.push_back(x);
      return at(x);
    };
    return raravuzi::scam_quasi_newton(score_at, rho0, at(rho0), inv_hessian);
  }
};

}  // namespace

TEST(ScamQuasiNewton, StopsByItsRules) {
  // One smoothing parameter; B the start's inverse Hessian. A straight
  // descent f = -rho never meets curvature, so each step is the line
  // search's longest and B is never updated: from B = 3 each step is the
  // 5 of the cap on a move, and from B = 0.1 it is 2 B = 0.2.
  const auto bowl = [](const Vec& r) { return (r[0] - 3) * (r[0] - 3) + 1; };
  const auto bowl_grad = [](const Vec& r) { return Vec{2 * (r[0] - 3)}; };
  const auto line = [](const Vec& r) { return -r[0]; };
  const auto line_grad = [](const Vec&) { return Vec{-1.0}; };
  struct Case {
    const char* what;
    std::function<double(const Vec&)> f;
    std::function<Vec(const Vec&)> grad;
    double rho0, b;
    ScamStop stop;
    int iterations;
    double rho;
  };
  const Case cases[] = {
      // The exact inverse Hessian steps onto the minimum, where g = 0.
      {"gradient", bowl, bowl_grad, 0.0, 0.5, ScamStop::gradient, 1, 3.0},
      // Steps of 4e-300 leave rho = 1 where it is.
      {"step", bowl, bowl_grad, 1.0, 1e-300, ScamStop::step, 1, 1.0},
      {"capped steps", line, line_grad, 0.0, 3.0, ScamStop::max_steps, 5, 25.0},
      {"iterations", line, line_grad, 0.0, 0.1, ScamStop::iterations, 200, 40.0},
  };
  for (const Case& c : cases) {
    Surface s{c.f, c.grad, {}};
    const ScamIterations it = s.search({c.rho0}, {c.b});
    ASSERT_TRUE(it.ok) << c.what;
    EXPECT_EQ(it.stop, c.stop) << c.what;
    EXPECT_EQ(it.iterations, c.iterations) << c.what;
    EXPECT_NEAR(it.rho[0], c.rho, 1e-9 * std::max(1.0, c.rho)) << c.what;
    EXPECT_EQ(it.gcv, c.f(it.rho)) << c.what;
    EXPECT_EQ(it.score.gcv, it.gcv) << c.what;
  }
}

TEST(ScamQuasiNewton, AFailedLineSearchStaysAtRhoOrIsRefused) {
  // Every point but the start is 1 above it while the gradient promises a
  // descent: no step decreases GCV enough, the line search fails and rho is
  // scored again, which ends the search there. Where the scores are not
  // usable, that one is not either, and the search is refused.
  const Vec rho0 = {0.5};
  for (const bool usable : {true, false}) {
    std::vector<Vec> asked;
    const raravuzi::ScamScorer score_at = [&](const Vec& x) {
      asked.push_back(x);
      ScamScore sc;
      sc.ok = usable;
      sc.gcv = x == rho0 ? 2.0 : 3.0;
      sc.grad = {-1.0};
      return sc;
    };
    ScamScore start;
    start.ok = true;
    start.gcv = 2.0;
    start.grad = {-1.0};
    const ScamIterations it = raravuzi::scam_quasi_newton(score_at, rho0, start, {1.0});
    ASSERT_GE(asked.size(), 2u) << usable;
    EXPECT_EQ(asked.back(), rho0) << usable;
    EXPECT_EQ(it.ok, usable);
    if (!usable) continue;
    EXPECT_EQ(it.stop, ScamStop::line_search);
    EXPECT_EQ(it.iterations, 1);
    EXPECT_EQ(it.rho, rho0);
    EXPECT_EQ(it.gcv, 2.0);
  }
}

TEST(ScamQuasiNewton, HoldsParametersWhoseGradientIsBelowTheActiveThreshold) {
  // GCV 2 at the start: thr = 2e-6 holds rho_2, whose gradient is 1e-9, so
  // that neither its row nor its gradient enters the direction; the exact
  // step in rho_1 ends the search with rho_2 untouched.
  {
    Surface s{[](const Vec& r) { return (r[0] - 1) * (r[0] - 1) + 1 + 1e-9 * r[1]; },
              [](const Vec& r) { return Vec{2 * (r[0] - 1), 1e-9}; }, {}};
    const ScamIterations it = s.search({0.0, 0.0}, {0.5, 0.2, 0.2, 0.5});
    ASSERT_TRUE(it.ok);
    EXPECT_EQ(it.stop, ScamStop::gradient);
    EXPECT_EQ(it.iterations, 1);
    EXPECT_EQ(it.rho, (Vec{1.0, 0.0}));
  }
  // Every gradient below thr at the start: all are made active, and the
  // exact inverse Hessian of 1 + 1e-8 (r - c)'A(r - c) moves both onto c (the
  // steepest-descent fallback, -diag(B) g, would not).
  {
    const Vec c = {1.0, -1.0};
    const auto f = [&](const Vec& r) {
      const double a = r[0] - c[0], b = r[1] - c[1];
      return 1 + 1e-8 * (a * a + a * b + b * b);
    };
    const auto grad = [&](const Vec& r) {
      const double a = r[0] - c[0], b = r[1] - c[1];
      return Vec{1e-8 * (2 * a + b), 1e-8 * (a + 2 * b)};
    };
    // The Hessian 1e-8 [[2, 1], [1, 2]] inverted by hand.
    const double k = 1e8 / 3;
    Surface s{f, grad, {}};
    const ScamIterations it = s.search({0.0, 0.0}, {2 * k, -k, -k, 2 * k});
    ASSERT_TRUE(it.ok);
    EXPECT_EQ(it.stop, ScamStop::gradient);
    EXPECT_EQ(it.iterations, 1);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(it.rho[i], c[i], 1e-12) << i;
  }
}

TEST(ScamQuasiNewton, ActiveSetAndDirection) {
  // |g_i| above 1e-6 (|gcv| + |scale|), strictly; NaN is not above it.
  EXPECT_EQ(raravuzi::scam_active_set({3.1e-6, -3.1e-6, 2.9e-6, 3e-6, 0.0, kNaN}, 2.0, -1.0),
            (std::vector<char>{1, 1, 0, 0, 0, 0}));
  struct Case {
    const char* what;
    Vec b, g;
    std::vector<char> active;
    Vec dir;
  };
  const Case cases[] = {
      {"all active", {2, 1, 1, 3}, {1, 1}, {1, 1}, {-3, -4}},
      // Only the active g_k enter, and only the active rows move.
      {"first active", {2, 1, 1, 3}, {1, 1}, {1, 0}, {-2, 0}},
      {"second active", {2, 1, 1, 3}, {1, 1}, {0, 1}, {0, -3}},
      // -B g = (1, -1) is uphill (slope 2): -diag(B) g instead.
      {"uphill", {1, 2, 2, 1}, {1, -1}, {1, 1}, {-1, 1}},
      // Uphill over the active one: the fallback moves every parameter and
      // is not tested again (its slope is 0).
      {"uphill, one active", {-1, 0, 0, 1}, {1, 1}, {1, 0}, {1, -1}},
  };
  for (const Case& c : cases) EXPECT_EQ(raravuzi::scam_direction(c.b, c.g, c.active), c.dir) << c.what;
}

TEST(ScamSearchStart, InverseHessianFromTheEigenDecomposition) {
  // V the rotation by 0.3: from values (4, 1), B is the inverse of
  // H = V diag(4, 1) V', checked by the product B H.
  const double cs = std::cos(0.3), sn = std::sin(0.3);
  const Vec v = {cs, -sn, sn, cs};
  const Vec b = raravuzi::scam_inverse_hessian({4.0, 1.0}, v);
  const double h[4] = {4 * cs * cs + sn * sn, 3 * cs * sn, 3 * cs * sn, 4 * sn * sn + cs * cs};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(b[i * 2] * h[j] + b[i * 2 + 1] * h[2 + j], i == j ? 1.0 : 0.0, 1e-15) << i << j;
  // Absolute values, raised to 1e-4 of the largest.
  const Vec bi = raravuzi::scam_inverse_hessian({-4.0, 1e-9, 2.0}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  const Vec want = {0.25, 0, 0, 0, 2500, 0, 0, 0, 0.5};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(bi[k], want[k], 1e-12 * want[k]) << k;
}

TEST(ScamSearchStart, HandsOverTheGcvHessianAtTheStartRho) {
  // The first stage's Hessian, from forward differences of the analytic
  // gradient, against central second differences of GCV values on the
  // problem the search works on.
  const Rows d = many_hinge_rows(120, 12);
  const int p = 13;
  std::vector<char> mono(p, 1);
  mono[0] = 0;
  const ScamProblem prob =
      problem_from(d, mono, {difference_penalty(p, 1, 6, 1), difference_penalty(p, 7, 6, 2)});
  Vec start(p, 0.1);
  start[0] = 0.0;
  const raravuzi::ScamSearchStart st = raravuzi::scam_search_start(prob, start, {1, 7}, {6, 6});
  ASSERT_TRUE(st.ok);
  ASSERT_EQ(st.hessian.size(), 4u);
  EXPECT_EQ(st.hessian[1], st.hessian[2]);
  EXPECT_EQ(st.warm, st.score.fit.work_coef);
  EXPECT_NEAR(st.score.gcv, gcv_at(st.prob, st.rho, st.warm), 1e-10 * st.score.gcv);
  const Vec cold = st.warm;
  const auto g = [&](double a, double b) { return gcv_at(st.prob, {st.rho[0] + a, st.rho[1] + b}, cold); };
  const double h = 1e-2;
  const double ref[4] = {
      (g(h, 0) - 2 * g(0, 0) + g(-h, 0)) / (h * h),
      (g(h, h) - g(h, -h) - g(-h, h) + g(-h, -h)) / (4 * h * h),
      (g(h, h) - g(h, -h) - g(-h, h) + g(-h, -h)) / (4 * h * h),
      (g(0, h) - 2 * g(0, 0) + g(0, -h)) / (h * h),
  };
  const double scale = std::max(std::fabs(ref[0]), std::fabs(ref[3]));
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(st.hessian[k], ref[k], 1e-2 * scale) << k;
}

TEST(ScamSearch, RefusesWhatTheFirstStageCannotStart) {
  const Rows d = hinge_rows();
  ScamProblem zero = problem_from(d, {0, 1, 1, 1, 1}, {first_difference_penalty()});
  std::fill(zero.xtx.begin(), zero.xtx.end(), 0.0);
  std::fill(zero.penalties[0].begin(), zero.penalties[0].end(), 0.0);
  // A free column twice the intercept, outside every penalty.
  Rows twice = d;
  for (Vec& row : twice.x) row.push_back(2.0 * row[0]);
  Vec wide(36, 0.0);
  const Vec pen = first_difference_penalty();
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) wide[i * 6 + j] = pen[i * 5 + j];
  struct Case {
    const char* what;
    ScamProblem prob;
    Vec start;
    std::vector<int> first, size;
  };
  const Case cases[] = {
      {"no data and no penalty on the free intercept", zero, kHingeStart, {1}, {4}},
      {"a block of no coefficients", problem_from(d, kMono, {first_difference_penalty()}),
       kHingeStart, {1}, {0}},
      {"a non-positive monotone start", problem_from(d, kMono, {first_difference_penalty()}),
       {0.0, 0.1, -0.1, 0.1, 0.1}, {1}, {4}},
      {"collinear free columns", problem_from(twice, {0, 1, 1, 1, 1, 0}, {wide}),
       {0.0, 0.1, 0.1, 0.1, 0.1, 0.0}, {1}, {4}},
  };
  for (const Case& c : cases) {
    raravuzi::ScamSearchStart st = raravuzi::scam_search_start(c.prob, c.start, c.first, c.size);
    EXPECT_FALSE(st.ok) << c.what;
    // Not read: the sizes would be refused.
    const ScamSearchResult r = raravuzi::scam_search_finish(std::move(st), {1.0, 2.0}, {});
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.stop, ScamStop::refused) << c.what;
  }
}

TEST(ScamSearch, TakesOnlyAnEigenDecompositionOfItsSize) {
  const ScamProblem prob = problem_from(hinge_rows(), kMono, {first_difference_penalty()});
  for (const auto& [values, vectors] : {std::pair<Vec, Vec>{{1.0, 2.0}, {1.0}}, {{1.0}, {1.0, 0.0}}, {{}, {}}}) {
    raravuzi::ScamSearchStart st = raravuzi::scam_search_start(prob, kHingeStart, {1}, {4});
    ASSERT_TRUE(st.ok);
    try {
      raravuzi::scam_search_finish(std::move(st), values, vectors);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "the eigen decomposition must have 1 values and 1 x 1 vectors");
    }
  }
}

TEST(ScamSearch, WithoutPenaltiesIsTheLeastSquaresFitOnTheGivenColumns) {
  // The intercept and z + 100 go on the free basis; the fit comes back on
  // the given columns.
  Rows d = hinge_rows();
  for (int r = 0; r < d.n; ++r) d.x[r] = {1.0, 100.0 + std::cos(7.0 * r), d.x[r][1]};
  const ScamProblem prob = problem_from(d, {0, 0, 0}, {});
  const ScamSearchResult r = two_stage_search(prob, {0.0, 0.0, 0.0}, {}, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.stop, ScamStop::no_penalties);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_TRUE(r.rho.empty());
  const Vec want = gauss_solve(prob.xtx, prob.xty, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.coef[i], want[i], 1e-9 * std::fabs(want[i])) << i;
}
