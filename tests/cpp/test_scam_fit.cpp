#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "fitters/core/scam_fit.h"
#include "fitters/core/scam_search.h"

namespace {

using Vec = std::vector<double>;
using raravuzi::ScamProblem;
using raravuzi::ScamScore;
using raravuzi::ScamStep;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A small increasing-curve problem: an intercept and four hinge functions
// max(0, x - knot) whose coefficients are exp of their working values, so
// the fitted curve is increasing. Sufficient statistics are formed from 40
// rows here, so the fit below never sees the rows.
struct Rows {
  int n;
  std::vector<Vec> x;  // n rows of p values
  Vec y;
};

Rows hinge_rows() {
  Rows d;
  d.n = 40;
  const double knots[4] = {0.0, 0.25, 0.5, 0.75};
  for (int i = 0; i < d.n; ++i) {
    const double t = i / 39.0;
    Vec row = {1.0};
    for (double k : knots) row.push_back(t > k ? t - k : 0.0);
    d.x.push_back(row);
    d.y.push_back(std::tanh(4.0 * (t - 0.4)) + 0.2 * std::sin(13.0 * i));
  }
  return d;
}

ScamProblem problem_from(const Rows& d, const std::vector<char>& mono, const std::vector<Vec>& pen) {
  const int p = static_cast<int>(d.x[0].size());
  ScamProblem prob;
  prob.n_coef = p;
  prob.n_obs = d.n;
  prob.xtx.assign(static_cast<std::size_t>(p) * p, 0.0);
  prob.xty.assign(p, 0.0);
  for (int r = 0; r < d.n; ++r) {
    for (int i = 0; i < p; ++i) {
      prob.xty[i] += d.x[r][i] * d.y[r];
      for (int j = 0; j < p; ++j) prob.xtx[i * p + j] += d.x[r][i] * d.x[r][j];
    }
    prob.yy += d.y[r] * d.y[r];
  }
  prob.penalties = pen;
  prob.mono = mono;
  return prob;
}

// First differences of the working values of coefficients 1..4, and a ridge
// on coefficients 3 and 4.
Vec first_difference_penalty() {
  Vec s(25, 0.0);
  for (int k = 1; k < 4; ++k) {
    const int a = k, b = k + 1;
    s[a * 5 + a] += 1;
    s[b * 5 + b] += 1;
    s[a * 5 + b] -= 1;
    s[b * 5 + a] -= 1;
  }
  return s;
}
Vec ridge_penalty() {
  Vec s(25, 0.0);
  s[3 * 5 + 3] = 1;
  s[4 * 5 + 4] = 1;
  return s;
}

const std::vector<char> kMono = {0, 1, 1, 1, 1};
const std::vector<char> kFree = {0, 0, 0, 0, 0};

// Solution of A x = b by Gaussian elimination with partial pivoting.
Vec gauss_solve(Vec a, Vec b, int p) {
  for (int c = 0; c < p; ++c) {
    int piv = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(a[r * p + c]) > std::fabs(a[piv * p + c])) piv = r;
    for (int k = 0; k < p; ++k) std::swap(a[c * p + k], a[piv * p + k]);
    std::swap(b[c], b[piv]);
    for (int r = c + 1; r < p; ++r) {
      const double f = a[r * p + c] / a[c * p + c];
      for (int k = c; k < p; ++k) a[r * p + k] -= f * a[c * p + k];
      b[r] -= f * b[c];
    }
  }
  Vec x(p);
  for (int r = p - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < p; ++k) s -= a[r * p + k] * x[k];
    x[r] = s / a[r * p + r];
  }
  return x;
}

}  // namespace

TEST(ScamInnerFit, WithoutMonotoneFlagsLandsOnThePenalisedLeastSquaresSolution) {
  const Rows d = hinge_rows();
  const ScamProblem prob = problem_from(d, kFree, {first_difference_penalty(), ridge_penalty()});
  const Vec lambda = {0.7, 2.5};
  // Far from the solution: the objective is quadratic, so Newton needs no halving.
  const raravuzi::ScamFit fit = raravuzi::scam_inner_fit(prob, lambda, Vec(5, 30.0));
  ASSERT_TRUE(fit.converged);
  Vec a = prob.xtx;
  for (int k = 0; k < 25; ++k) a[k] += lambda[0] * prob.penalties[0][k] + lambda[1] * prob.penalties[1][k];
  const Vec want = gauss_solve(a, prob.xty, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(fit.coef[i], want[i], 1e-10) << i;
    EXPECT_EQ(fit.coef[i], fit.work_coef[i]);
  }
  // rss from the rows, and edf = tr((X'X + S)^-1 X'X) by columns.
  double rss = 0;
  for (int r = 0; r < d.n; ++r) {
    double e = d.y[r];
    for (int i = 0; i < 5; ++i) e -= d.x[r][i] * want[i];
    rss += e * e;
  }
  double edf = 0;
  for (int l = 0; l < 5; ++l) {
    Vec col(5);
    for (int i = 0; i < 5; ++i) col[i] = prob.xtx[i * 5 + l];
    edf += gauss_solve(a, col, 5)[l];
  }
  EXPECT_NEAR(fit.rss, rss, 1e-10);
  EXPECT_NEAR(fit.edf, edf, 1e-10);
  EXPECT_NEAR(fit.gcv, d.n * rss / ((d.n - edf) * (d.n - edf)), 1e-12);
}

TEST(ScamInnerFit, MonotoneFitIsAStationaryPointOfThePenalisedObjective) {
  const Rows d = hinge_rows();
  const ScamProblem prob = problem_from(d, kMono, {first_difference_penalty()});
  const raravuzi::ScamFit fit = raravuzi::scam_inner_fit(prob, {0.3}, {0, 0, 0, 0, 0});
  ASSERT_TRUE(fit.converged);
  // Gradient of rss + u'Su from the rows: -2 sum_r e_r x_ri db_i/du_i + 2 (S u)_i.
  const Vec& u = fit.work_coef;
  for (int i = 0; i < 5; ++i) {
    double g = 0;
    for (int r = 0; r < d.n; ++r) {
      double e = d.y[r];
      for (int k = 0; k < 5; ++k) e -= d.x[r][k] * fit.coef[k];
      g -= 2 * e * d.x[r][i] * (kMono[i] ? fit.coef[i] : 1.0);
    }
    for (int k = 0; k < 5; ++k) g += 2 * 0.3 * prob.penalties[0][i * 5 + k] * u[k];
    EXPECT_NEAR(g, 0.0, 1e-8) << i;
    if (kMono[i]) {
      EXPECT_NEAR(fit.coef[i], std::exp(u[i]), 1e-15 * fit.coef[i]);
    }
  }
}

TEST(ScamInnerFit, YInOtherUnitsScalesTheFitWhereThePenaltyFollows) {
  // y -> c y: a free fit at lambda is c times the fit at lambda; a monotone
  // fit whose first-difference penalty ignores the shift log c of the
  // working values is c times the fit at lambda / c^2 (lambda here c^2 times
  // larger). rss scales by c^2, edf and GCV / c^2 not at all.
  const Rows d = hinge_rows();
  struct Case {
    const char* what;
    std::vector<char> mono;
    double penalty_power;  // lambda scales as c^penalty_power
  };
  const Case cases[] = {{"free", kFree, 0.0}, {"monotone", kMono, 2.0}};
  for (const Case& cs : cases) {
    const ScamProblem prob = problem_from(d, cs.mono, {first_difference_penalty()});
    const raravuzi::ScamFit ref = raravuzi::scam_inner_fit(prob, {0.3}, Vec(5, 0.0));
    ASSERT_TRUE(ref.converged) << cs.what;
    for (double c : {1e-6, 1e-3, 1e3, 1e6}) {
      ScamProblem scaled = prob;
      for (double& x : scaled.xty) x *= c;
      scaled.yy *= c * c;
      Vec warm(5, 0.0);
      for (int i = 0; i < 5; ++i)
        if (cs.mono[i]) warm[i] = std::log(c);
      const raravuzi::ScamFit fit =
          raravuzi::scam_inner_fit(scaled, {0.3 * std::pow(c, cs.penalty_power)}, warm);
      ASSERT_TRUE(fit.converged) << cs.what << " c = " << c;
      for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(fit.coef[i] / c, ref.coef[i], 1e-9 * (1 + std::fabs(ref.coef[i])))
            << cs.what << " c = " << c << " coef " << i;
      EXPECT_NEAR(fit.rss / (c * c), ref.rss, 1e-9 * ref.rss) << cs.what << " c = " << c;
      EXPECT_NEAR(fit.edf, ref.edf, 1e-9) << cs.what << " c = " << c;
      EXPECT_NEAR(fit.gcv / (c * c), ref.gcv, 1e-9 * ref.gcv) << cs.what << " c = " << c;
    }
  }
}

// The hinge rows with a covariate z + shift (z a fixed wiggle of sd about 1)
// as column 5, unpenalised and free beside the intercept.
ScamProblem shifted_problem(double shift, const std::vector<char>& mono) {
  Rows d = hinge_rows();
  for (int r = 0; r < d.n; ++r) {
    const double z = std::cos(7.0 * r) * 1.4;
    d.x[r].push_back(z + shift);
    d.y[r] += 0.3 * z;
  }
  Vec pen = first_difference_penalty();
  Vec wide(36, 0.0);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) wide[i * 6 + j] = pen[i * 5 + j];
  std::vector<char> m6 = mono;
  m6.push_back(0);
  return problem_from(d, m6, {wide});
}

TEST(ScamFreeBasis, FreeUnpenalisedColumnsBecomeOrthonormalAndTheFitMapsBack) {
  const std::vector<char> held(6, 0);
  for (double shift : {0.0, 1e2, 1e4}) {
    const ScamProblem given = shifted_problem(shift, kMono);
    ScamProblem prob = given;
    const raravuzi::ScamBasis basis = raravuzi::scam_free_basis(prob, held);
    // The intercept and z: coefficients 1..4 are monotone and penalised.
    ASSERT_EQ(basis.cols, (std::vector<int>{0, 5})) << shift;
    EXPECT_FALSE(basis.singular) << shift;
    EXPECT_NEAR(prob.xtx[0], 1.0, 1e-12);
    EXPECT_NEAR(prob.xtx[35], 1.0, 1e-12 * (1 + shift * shift));
    EXPECT_NEAR(prob.xtx[5], 0.0, 1e-12 * (1 + shift * shift));
    EXPECT_EQ(prob.xtx[5], prob.xtx[30]);
    // The block of the other coordinates is untouched.
    for (int i = 1; i < 5; ++i)
      for (int j = 1; j < 5; ++j) EXPECT_EQ(prob.xtx[i * 6 + j], given.xtx[i * 6 + j]);
    // To the basis and back is the identity.
    Vec b = {0.3, -1.0, 2.0, 0.5, 4.0, -0.7};
    const Vec b0 = b;
    raravuzi::scam_to_basis(basis, b);
    raravuzi::scam_from_basis(basis, b);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(b[i], b0[i], 1e-12 * (1 + shift)) << i;
  }
  // On the basis, the fit of the shifted column is the centred fit: the same
  // monotone coefficients, rss and edf, and the intercept taking -shift * slope.
  ScamProblem centred = shifted_problem(0.0, kMono);
  const raravuzi::ScamBasis basis0 = raravuzi::scam_free_basis(centred, held);
  raravuzi::ScamFit ref = raravuzi::scam_inner_fit(centred, {0.3}, Vec(6, 0.0));
  ASSERT_TRUE(ref.converged);
  raravuzi::scam_from_basis(basis0, ref.coef);
  for (double shift : {1e2, 1e4}) {
    ScamProblem prob = shifted_problem(shift, kMono);
    const raravuzi::ScamBasis basis = raravuzi::scam_free_basis(prob, held);
    raravuzi::ScamFit fit = raravuzi::scam_inner_fit(prob, {0.3}, Vec(6, 0.0));
    ASSERT_TRUE(fit.converged) << shift;
    raravuzi::scam_from_basis(basis, fit.coef);
    EXPECT_NEAR(fit.rss, ref.rss, 1e-7 * ref.rss) << shift;
    EXPECT_NEAR(fit.edf, ref.edf, 1e-7) << shift;
    for (int i = 1; i < 6; ++i) EXPECT_NEAR(fit.coef[i], ref.coef[i], 1e-6) << shift << " " << i;
    EXPECT_NEAR(fit.coef[0], ref.coef[0] - shift * ref.coef[5], 1e-6 * shift) << shift;
  }
}

TEST(ScamFreeBasis, LeavesTheProblemWhereNoColumnQualifiesOrTheyAreCollinear) {
  struct Case {
    const char* what;
    double shift;
    std::vector<char> held;
    std::vector<char> mono;
    bool collinear;
    bool singular;
  };
  const Case cases[] = {
      {"every free unpenalised coordinate held", 0.0, {1, 0, 0, 0, 0, 1}, kMono, false, false},
      // The pivot z'z - (1'z)^2 / n is about n (z has sd about 1), the
      // diagonal about 1e12 n.
      {"z + 1e6 beside the intercept", 1e6, std::vector<char>(6, 0), kMono, false, true},
      {"z + 1e9 beside the intercept", 1e9, std::vector<char>(6, 0), kMono, false, true},
      {"z an exact multiple of the intercept", 0.0, std::vector<char>(6, 0), kMono, true, true},
  };
  for (const Case& cs : cases) {
    ScamProblem prob = shifted_problem(cs.shift, cs.mono);
    if (cs.collinear) {
      // Column 5 = 2 * column 0 in X'X and X'y.
      for (int k = 0; k < 6; ++k) {
        prob.xtx[5 * 6 + k] = 2 * prob.xtx[k];
        prob.xtx[k * 6 + 5] = 2 * prob.xtx[k * 6];
      }
      prob.xtx[35] = 4 * prob.xtx[0];
      prob.xty[5] = 2 * prob.xty[0];
    }
    const ScamProblem given = prob;
    const raravuzi::ScamBasis basis = raravuzi::scam_free_basis(prob, cs.held);
    EXPECT_TRUE(basis.cols.empty()) << cs.what;
    EXPECT_EQ(basis.singular, cs.singular) << cs.what;
    EXPECT_EQ(prob.xtx, given.xtx) << cs.what;
    EXPECT_EQ(prob.xty, given.xty) << cs.what;
    Vec b = {1, 2, 3, 4, 5, 6};
    raravuzi::scam_from_basis(basis, b);
    EXPECT_EQ(b, (Vec{1, 2, 3, 4, 5, 6})) << cs.what;
  }
}

TEST(ScamInnerFit, NeitherHessianPositiveDefiniteFailsAndLeavesTheWarmStart) {
  ScamProblem prob;
  prob.n_coef = 2;
  prob.n_obs = 10;
  prob.xtx.assign(4, 0.0);
  prob.xty = {1.0, -1.0};
  prob.yy = 3.0;
  prob.penalties = {Vec(4, 0.0)};
  prob.mono = {0, 1};
  const raravuzi::ScamFit fit = raravuzi::scam_inner_fit(prob, {1.0}, {0.5, 0.5});
  EXPECT_FALSE(fit.converged);
  EXPECT_EQ(fit.work_coef, Vec({0.5, 0.5}));
  Vec warm = {0.5, 0.5};
  const ScamScore s = raravuzi::scam_gcv({0.0}, prob, warm);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.gcv, kInf);
  EXPECT_TRUE(s.grad.empty());
  EXPECT_EQ(warm, Vec({0.5, 0.5}));
}

TEST(ScamInnerFit, FisherScoringWhereTheExactHessianIsNotPositiveDefinite) {
  // One monotone coefficient, X'X = 1, X'y = 10: the minimiser is b = 10. From
  // u = 0 (b = 1, r = 9) the exact Hessian b^2 - b r = -8 is not positive,
  // so the first step is Fisher scoring, u = (b r + b^2 u) / b^2 = 9, which
  // the halving brings back; from there Newton reaches u = log 10.
  ScamProblem prob;
  prob.n_coef = 1;
  prob.n_obs = 5;
  prob.xtx = {1.0};
  prob.xty = {10.0};
  prob.yy = 101.0;  // rss 1 at the minimiser
  prob.mono = {1};
  const raravuzi::ScamFit fit = raravuzi::scam_inner_fit(prob, {}, {0.0});
  ASSERT_TRUE(fit.converged);
  EXPECT_NEAR(fit.coef[0], 10.0, 1e-12);
  EXPECT_NEAR(fit.work_coef[0], std::log(10.0), 1e-13);
  EXPECT_NEAR(fit.rss, 1.0, 1e-12);
  EXPECT_NEAR(fit.edf, 1.0, 1e-12);  // r = 0 there, so H = F
  EXPECT_NEAR(fit.gcv, 5.0 * 1.0 / 16.0, 1e-12);
  EXPECT_TRUE(fit.dgcv.empty());
}

TEST(ScamGcv, GradientMatchesCentralDifferencesOfTheScore) {
  const Rows d = hinge_rows();
  struct Case {
    const char* what;
    std::vector<char> mono;
    std::vector<Vec> pen;
    Vec rho;
  };
  const Case cases[] = {
      {"monotone, m = 1", kMono, {first_difference_penalty()}, {-1.0}},
      {"monotone, m = 2", kMono, {first_difference_penalty(), ridge_penalty()}, {-0.5, 1.2}},
      {"free, m = 2", kFree, {first_difference_penalty(), ridge_penalty()}, {0.3, -1.0}},
  };
  for (const Case& c : cases) {
    const ScamProblem prob = problem_from(d, c.mono, c.pen);
    Vec warm(5, 0.0);
    const ScamScore s = raravuzi::scam_gcv(c.rho, prob, warm);
    ASSERT_TRUE(s.ok) << c.what;
    ASSERT_EQ(s.grad.size(), c.rho.size());
    EXPECT_EQ(warm, s.fit.work_coef) << c.what;
    EXPECT_NEAR(s.scale, s.fit.rss / (d.n - s.fit.edf), 1e-15);
    const Vec at_rho = warm;
    for (std::size_t j = 0; j < c.rho.size(); ++j) {
      const double h = 1e-4;
      Vec up = c.rho, down = c.rho;
      up[j] += h;
      down[j] -= h;
      Vec w1 = at_rho, w2 = at_rho;
      const double fd = (raravuzi::scam_gcv(up, prob, w1).gcv - raravuzi::scam_gcv(down, prob, w2).gcv) / (2 * h);
      EXPECT_NEAR(s.grad[j], fd, 1e-5 * std::fabs(fd)) << c.what << ", rho " << j;
      EXPECT_GT(std::fabs(fd), 1e-6) << c.what;  // the comparison is not between zeros
    }
  }
}

TEST(ScamGcv, WithoutPenaltiesTheGradientIsEmpty) {
  const Rows d = hinge_rows();
  const ScamProblem prob = problem_from(d, kFree, {});
  Vec warm(5, 0.0);
  const ScamScore s = raravuzi::scam_gcv({}, prob, warm);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.grad.empty());
  EXPECT_NEAR(s.fit.edf, 5.0, 1e-10);  // unpenalised: tr(I)
}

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
