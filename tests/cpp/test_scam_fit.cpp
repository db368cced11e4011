#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "fitters/core/scam_fit.h"
#include "test_scam_fixtures.h"

namespace {

using Vec = std::vector<double>;
using raravuzi::ScamProblem;
using raravuzi::ScamScore;
using namespace scam_fixtures;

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
