#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fitters/core/lmer_block_qr.h"
#include "fitters/core/lmer_reml.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// R from rows fed one at a time, for counts of rows on either side of a full
// block (512) and of the columns: R is upper triangular with R'R = A'A, A'A
// summed directly. Column 2 is 0 on every row, and so its diagonal in R.
TEST(BlockQr, GivesTheRWhateverHowTheRowsFillTheBlocks) {
  const int cols = 4;
  for (int rows : {0, 1, 3, 511, 512, 513, 1300}) {
    Eigen::MatrixXd a(rows, cols);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        a(i, j) = j == 2 ? 0.0 : std::sin(1.0 + 0.37 * i + 1.3 * j * j) + (j == 3 ? 5.0 : 0.0);
    raravuzi::BlockQr qr = raravuzi::block_qr(cols, static_cast<std::size_t>(rows));
    const std::size_t ld = raravuzi::row_stride(qr);
    for (int i = 0; i < rows; ++i) {
      double* row = raravuzi::next_row(qr);
      for (int j = 0; j < cols; ++j) row[static_cast<std::size_t>(j) * ld] = a(i, j);
    }
    const Eigen::MatrixXd r = raravuzi::finish(qr);
    ASSERT_EQ(r.rows(), cols);
    ASSERT_EQ(r.cols(), cols);
    const Eigen::MatrixXd gram = a.transpose() * a;
    const Eigen::MatrixXd rtr = r.transpose() * r;
    const double tol = 1e-14 * std::max(1.0, gram.cwiseAbs().maxCoeff());
    for (int j = 0; j < cols; ++j)
      for (int k = 0; k < cols; ++k) {
        EXPECT_NEAR(rtr(j, k), gram(j, k), tol) << rows << " rows, " << j << "," << k;
        if (j > k) {
          EXPECT_EQ(r(j, k), 0.0) << rows << " rows, " << j << "," << k;
        }
      }
    EXPECT_EQ(r(2, 2), 0.0) << rows << " rows";
  }
}

// Two columns u and s2/s1 (cos u + delta e), u and e orthonormal: the second
// lies delta of its length from the first, whatever the scales. The design is
// of full rank exactly when delta is above 1e-10, and then every criterion
// value is finite, however large theta.
TEST(LmerWorkspace, DecidesRankOnceOnTheDesignWhateverTheScale) {
  struct Case {
    double delta;
    bool full;
  };
  const Case cases[] = {{1e-2, true}, {1e-6, true}, {1e-9, true}, {1e-11, false},
                        {1e-13, false}, {1e-16, false}, {0.0, false}};
  const double scales[] = {1e-100, 1e-5, 0.3, 1.0, 7e6, 1e100};
  const int n = 8;
  const double root8 = std::sqrt(8.0);
  const double y[] = {0.3, -1.2, 2.0, 0.7, -0.4, 1.1, 0.9, -2.2};
  const double w[] = {1, 2, 0.5, 1, 1, 3, 1, 0.25};
  const int group[] = {1, 1, 2, 2, 3, 3, 4, 4};
  for (const Case& c : cases)
    for (double s1 : scales)
      for (double s2 : scales) {
        std::vector<double> x(2 * n);
        const double cosine = std::sqrt(1.0 - c.delta * c.delta);
        for (int i = 0; i < n; ++i) {
          // Unit columns in the metric of the weights.
          const double u = 1.0 / root8 / std::sqrt(w[i]);
          const double e = (i % 2 ? -1.0 : 1.0) / root8 / std::sqrt(w[i]);
          x[i] = s1 * u;
          x[n + i] = s2 * (cosine * u + c.delta * e);
        }
        const raravuzi::LmerWorkspace ws =
            raravuzi::lmer_workspace(x.data(), n, 2, y, w, group, 4);
        EXPECT_EQ(ws.usable, c.full) << c.delta << " " << s1 << " " << s2;
        if (!c.full) continue;
        for (double theta : {0.0, 1e-3, 1.0, 1e3, 1e6, 1e9})
          EXPECT_TRUE(std::isfinite(raravuzi::working_criterion(ws, theta)))
              << c.delta << " " << s1 << " " << s2 << " at " << theta;
      }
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

// Three rows, three groups (one empty, which the workspace drops), an
// intercept and a covariate. The weights' mean is 3.5 / 3. The pilot by
// hand: the within-group slope is group 3's, -1 through (2, 1) and (0, 3); the intercept is then the weighted
// mean of y + x, 9.5 / 3.5 = 19/7. On the basis Z (Z'WZ = I) the pooled
// within and the between cross products add to the identity, the between
// part is diagonal, the working response's within part is orthogonal to Z's,
// and its weighted sum is 0.
TEST(LmerWorkspace, WorksOnAnOrthonormalBasisBesideThePilotFit) {
  const double design[] = {1, 1, 1, 2, -1, 0};  // column-major 3 x 2
  const double y[] = {1, 2, 3};
  const double w[] = {2, 0.5, 1};
  const int group[] = {3, 1, 3};
  const raravuzi::LmerWorkspace ws = raravuzi::lmer_workspace(design, 3, 2, y, w, group, 3);
  const double tol = 1e-14;
  ASSERT_TRUE(ws.usable);
  EXPECT_NEAR(ws.weight_mean, 3.5 / 3.0, tol);
  ASSERT_EQ(ws.n_groups, 2);
  ASSERT_EQ(ws.group_w.size(), 2u);
  EXPECT_NEAR(ws.group_w[0], 0.5 / ws.weight_mean, tol);
  EXPECT_NEAR(ws.group_w[1], 3.0 / ws.weight_mean, tol);
  ASSERT_EQ(ws.pilot.size(), 2u);
  EXPECT_NEAR(ws.pilot[0], 19.0 / 7.0, tol);
  EXPECT_NEAR(ws.pilot[1], -1.0, tol);
  const int p = 2;
  double between[4] = {0, 0, 0, 0}, total = 0.0;
  for (int g = 0; g < 2; ++g) total += ws.group_w[g] * ws.group_mean_y[g];
  EXPECT_NEAR(total, 0.0, tol);
  for (int g = 0; g < 2; ++g)
    for (int j = 0; j < p; ++j) {
      for (int k = 0; k < p; ++k)
        between[j * p + k] +=
            ws.group_w[g] * ws.group_mean_x[j * 2 + g] * ws.group_mean_x[k * 2 + g];
    }
  EXPECT_NEAR(between[1], 0.0, tol);
  for (int j = 0; j < p; ++j) {
    EXPECT_NEAR(ws.within_xy[j], 0.0, tol) << j;
    for (int k = 0; k < p; ++k)
      EXPECT_NEAR(between[j * p + k] + ws.within_xx[j * p + k], j == k ? 1.0 : 0.0, tol) << j << k;
  }
  // Z = X T / s: T maps the basis back, so X T / s is orthonormal under W / m.
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < p; ++k) {
      double s = 0.0;
      for (int i = 0; i < 3; ++i) {
        const double zj = (design[i] * ws.to_design[j] + design[3 + i] * ws.to_design[p + j]);
        const double zk = (design[i] * ws.to_design[k] + design[3 + i] * ws.to_design[p + k]);
        s += w[i] / ws.weight_mean * zj * zk;
      }
      s /= ws.response_scale * ws.response_scale;
      EXPECT_NEAR(s, j == k ? 1.0 : 0.0, tol) << j << k;
    }
}

namespace {

// Deterministic values in [0, 1) that do not depend on the standard library.
struct Lcg {
  unsigned long long state;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  }
};

struct Dense {
  long double criterion;
  std::vector<long double> beta;  // A^-1 b
  std::vector<long double> ainv;  // A^-1
  long double rss;
};

// The criterion and the generalised least-squares fit at theta from the rows:
// V_g^-1 = W_g - c_g (W_g 1)(W_g 1)' applied group by group in long double,
// then Gauss-Jordan on A = X'V^-1 X.
Dense dense_reml(const std::vector<double>& x, int n, int p, const std::vector<double>& y,
                 const std::vector<double>& w, const std::vector<int>& group, int n_groups,
                 double theta) {
  const long double lambda = static_cast<long double>(theta) * theta;
  std::vector<long double> ng(n_groups + 1, 0.0L);
  for (int i = 0; i < n; ++i) ng[group[i]] += w[i];
  long double log_v = 0.0L;
  for (int g = 1; g <= n_groups; ++g) log_v += std::log1p(lambda * ng[g]);
  // u'V^-1 v over the rows.
  auto quad = [&](const std::vector<long double>& u, const std::vector<long double>& v) {
    long double q = 0.0L;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) {
        if (group[i] != group[k]) continue;
        const long double c = lambda / (1.0L + lambda * ng[group[i]]);
        const long double vik = (i == k ? static_cast<long double>(w[i]) : 0.0L) -
                                c * static_cast<long double>(w[i]) * w[k];
        q += u[i] * vik * v[k];
      }
    return q;
  };
  std::vector<std::vector<long double>> cols(p, std::vector<long double>(n));
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) cols[j][i] = x[j * n + i];
  const std::vector<long double> yl(y.begin(), y.end());
  std::vector<long double> a(p * p), b(p);
  for (int j = 0; j < p; ++j) {
    b[j] = quad(cols[j], yl);
    for (int l = 0; l < p; ++l) a[j * p + l] = quad(cols[j], cols[l]);
  }
  // Gauss-Jordan with the determinant from the pivots.
  std::vector<long double> m(a), inv(p * p, 0.0L);
  for (int j = 0; j < p; ++j) inv[j * p + j] = 1.0L;
  long double log_det = 0.0L;
  for (int j = 0; j < p; ++j) {
    const long double piv = m[j * p + j];
    log_det += std::log(piv);
    for (int l = 0; l < p; ++l) {
      m[j * p + l] /= piv;
      inv[j * p + l] /= piv;
    }
    for (int r = 0; r < p; ++r) {
      if (r == j) continue;
      const long double f = m[r * p + j];
      for (int l = 0; l < p; ++l) {
        m[r * p + l] -= f * m[j * p + l];
        inv[r * p + l] -= f * inv[j * p + l];
      }
    }
  }
  Dense d;
  d.beta.assign(p, 0.0L);
  for (int j = 0; j < p; ++j)
    for (int l = 0; l < p; ++l) d.beta[j] += inv[j * p + l] * b[l];
  // r'V^-1 r from the residuals: an error in beta enters only to second order,
  // where s - b'beta would lose digits to columns far from 0.
  std::vector<long double> r(n);
  for (int i = 0; i < n; ++i) {
    r[i] = y[i];
    for (int j = 0; j < p; ++j) r[i] -= x[j * n + i] * d.beta[j];
  }
  d.rss = quad(r, r);
  d.ainv = inv;
  d.criterion = log_det + log_v + static_cast<long double>(n - p) * std::log(d.rss);
  return d;
}

}  // namespace

// The working problem must give the criterion of the given design at every
// theta, and the fit must map back to the given coefficients, whatever the
// columns: an intercept first or in the middle (of value 2.5), covariates far
// from 0, no intercept at all, no columns.
TEST(LmerFit, MatchesTheDenseComputationOnTheGivenDesign) {
  const int n = 23, n_groups = 5;
  Lcg rng{7};
  std::vector<double> u(n), v(n), y(n), w(n);
  std::vector<int> group(n);
  for (int i = 0; i < n; ++i) {
    group[i] = 1 + (i * 7 + i / 3) % n_groups;
    u[i] = rng.next() - 0.5;
    v[i] = rng.next();
    w[i] = 0.2 + 3.0 * rng.next();
  }
  for (int i = 0; i < n; ++i)
    y[i] = 40.0 + 2.0 * u[i] - v[i] + 0.8 * (group[i] - 3) + (rng.next() - 0.5);
  struct Case {
    const char* what;
    std::vector<std::vector<double>> columns;
  };
  const std::vector<double> ones(n, 1.0), twos(n, 2.5);
  std::vector<double> far(n);
  for (int i = 0; i < n; ++i) far[i] = 1e3 + u[i];
  const Case cases[] = {
      {"intercept first", {ones, u, v}},
      {"intercept 2.5 in the middle, a covariate near 1e3", {far, twos, v}},
      {"no intercept", {u, v}},
      {"no columns", {}},
  };
  for (const Case& c : cases) {
    const int p = static_cast<int>(c.columns.size());
    std::vector<double> x;
    for (const auto& col : c.columns) x.insert(x.end(), col.begin(), col.end());
    const raravuzi::LmerWorkspace ws =
        raravuzi::lmer_workspace(x.data(), n, p, y.data(), w.data(), group.data(), n_groups);
    for (double theta : {0.0, 0.05, 0.7, 3.0, 40.0}) {
      const Dense d = dense_reml(x, n, p, y, w, group, n_groups, theta);
      EXPECT_NEAR(raravuzi::reml_criterion(ws, theta), static_cast<double>(d.criterion),
                  1e-10 * (1.0 + std::fabs(static_cast<double>(d.criterion))))
          << c.what << " at " << theta;
    }
    const raravuzi::LmerFit fit = raravuzi::lmer_fit(ws);
    ASSERT_TRUE(fit.ok) << c.what;
    const Dense d = dense_reml(x, n, p, y, w, group, n_groups, fit.theta);
    const double sigma2 = static_cast<double>(d.rss) / (n - p);
    EXPECT_NEAR(fit.sigma * fit.sigma, sigma2, 1e-10 * sigma2) << c.what;
    ASSERT_EQ(fit.beta.size(), static_cast<std::size_t>(p));
    for (int j = 0; j < p; ++j) {
      const double b = static_cast<double>(d.beta[j]);
      EXPECT_NEAR(fit.beta[j], b, 1e-9 * (1.0 + std::fabs(b))) << c.what << " beta " << j;
      for (int l = 0; l < p; ++l) {
        const double m = sigma2 * static_cast<double>(d.ainv[j * p + l]);
        const double scale = sigma2 * std::sqrt(static_cast<double>(d.ainv[j * p + j] *
                                                                    d.ainv[l * p + l]));
        EXPECT_NEAR(fit.vcov[j * p + l], m, 1e-9 * scale) << c.what << " vcov " << j << l;
        EXPECT_NEAR(fit.dvcov_sigma[j * p + l], 2.0 * m / fit.sigma, 1e-9 * scale / fit.sigma)
            << c.what;
      }
    }
  }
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
  ws.group_mean_y = {0.0};
  ws.within_yy = 1.0;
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
  // Zero weights leave the design of no rank; give the within-group sums a
  // value of their own.
  ASSERT_FALSE(ws.usable);
  ws.usable = true;
  ws.within_xx = {1.0};
  ws.within_xy = {0.5};
  ws.within_yy = 2.0;
  const raravuzi::RemlTheta chosen = raravuzi::reml_theta(ws);
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.theta, 0.0);
}

// Group means 1e5 apart over a within-group variance near 1: the optimum
// lies near theta = 1e5, beyond the grid's last value, and the scan follows
// the criterion there. With no within-group variation at all the criterion
// falls until it is no longer resolved, and the fit is refused.
TEST(RemlTheta, ContinuesPastTheGridsEndOrRefuses) {
  raravuzi::LmerWorkspace ws;
  ws.n_obs = 50;
  ws.n_coef = 0;
  ws.n_groups = 10;
  ws.group_w.assign(10, 5.0);
  for (int g = 0; g < 10; ++g) ws.group_mean_y.push_back((g % 2 ? -1.0 : 1.0) * (1e5 + 1e4 * g));
  ws.within_yy = 40.0;
  const raravuzi::RemlTheta chosen = raravuzi::reml_theta(ws);
  ASSERT_TRUE(chosen.ok);
  EXPECT_GT(chosen.theta, 1e4);
  const double d = raravuzi::working_criterion(ws, chosen.theta);
  for (double f : {0.999, 0.9999, 1.0001, 1.001})
    EXPECT_GE(raravuzi::working_criterion(ws, f * chosen.theta), d - 1e-9) << f;
  ws.within_yy = 0.0;
  EXPECT_FALSE(raravuzi::reml_theta(ws).ok);
}

// Flat restricted likelihoods, by hand: a design holding both groups'
// indicators; equal-weight singletons (K'ZZ'K = w I); N = p + 1. Beside them
// the same shapes with theta identified: one group direction left out of the
// design, and singletons of unequal weight.
TEST(LmerWorkspace, DecidesOnceWhetherThetaIsIdentified) {
  struct Case {
    const char* name;
    std::vector<double> design;  // column-major
    int p;
    std::vector<double> w;
    std::vector<int> group;
    int n_groups;
    bool identified;
  };
  const std::vector<double> x6 = {0.3, -1.2, 0.8, 2.0, -0.4, 1.1};
  auto with_columns = [&](std::vector<std::vector<double>> cols) {
    std::vector<double> out;
    for (const auto& c : cols) out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  const std::vector<double> one(6, 1.0), trt = {0, 0, 0, 1, 1, 1}, g3a = {1, 1, 0, 0, 0, 0},
                            g3b = {0, 0, 1, 1, 0, 0};
  const std::vector<Case> cases = {
      {"cluster-level treatment", with_columns({one, trt, x6}), 3, {1, 2, 1, 0.5, 1, 3},
       {1, 1, 1, 2, 2, 2}, 2, false},
      {"one group", with_columns({one, x6}), 2, {1, 2, 1, 0.5, 1, 3}, {1, 1, 1, 1, 1, 1}, 1, false},
      {"equal-weight singletons", with_columns({one, x6}), 2, {4, 4, 4, 4, 4, 4},
       {1, 2, 3, 4, 5, 6}, 6, false},
      {"N = p + 1", with_columns({one, x6, trt, g3a, g3b}), 5, {1, 2, 1, 0.5, 1, 3},
       {1, 1, 2, 2, 3, 3}, 3, false},
      {"all but one group direction", with_columns({one, g3a, x6}), 3, {1, 2, 1, 0.5, 1, 3},
       {1, 1, 2, 2, 3, 3}, 3, true},
      {"unequal-weight singletons", with_columns({one, x6}), 2, {4, 1, 4, 2, 4, 4},
       {1, 2, 3, 4, 5, 6}, 6, true},
  };
  const double y[] = {0.5, 1.5, -0.2, 2.4, 1.0, 0.1};
  for (const Case& c : cases)
    for (double s : {1.0, 1e-9, 1e9}) {
      std::vector<double> design(c.design), w(c.w);
      for (double& v : design) v *= s;
      for (double& v : w) v /= s;
      const raravuzi::LmerWorkspace ws =
          raravuzi::lmer_workspace(design.data(), 6, c.p, y, w.data(), c.group.data(), c.n_groups);
      ASSERT_TRUE(ws.usable) << c.name;
      EXPECT_EQ(ws.identified, c.identified) << c.name << " " << s;
      EXPECT_EQ(raravuzi::lmer_fit(ws).ok, c.identified) << c.name << " " << s;
    }
}

// A 0/1 column coded as any two distinct doubles lo, hi (exactly lo + (hi - lo)
// x) beside an intercept spans the same space, and so does an intercept of
// any constant: the workspace must give the same verdicts and the same working
// criterion, which depends on the design only through its column space. The
// treatment is group-level in one design (two groups: the design spans both
// indicators, theta is not identified) and row-level in the other.
TEST(LmerWorkspace, IsTheSameForEveryCodingOfOneColumnSpace) {
  const int n = 12;
  const double x[] = {0.5, -1.25, 2.0, 0.75, -0.5, 1.5, -2.0, 0.25, 1.0, -0.75, 0.125, 3.0};
  const double y[] = {1.2, 0.3, 2.9, 1.1, -0.4, 2.2, 0.1, 1.9, 3.3, 0.6, 1.4, 4.0};
  const double w[] = {1, 2, 0.5, 1.5, 1, 3, 0.7, 1, 2, 1, 0.4, 1.2};
  const int by_row[] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  const int two_groups[] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  const double level[] = {0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0};  // varies within groups
  struct Coding {
    double lo, hi, intercept;
  };
  const Coding codings[] = {{0, 1, 1},      {7e9, 7e9 + 1, 1},    {1e15, 1e15 + 0.25, 1},
                            {-3e12, -3e12 - 0.5, 1}, {1e-200, 3e-200, 1}, {0, 1, 7e9},
                            {0, 1, -3.5e-9}};
  struct Design {
    const char* name;
    const int* group;
    int n_groups;
    bool group_level;
    bool identified;
  };
  const Design designs[] = {{"row-level treatment", by_row, 4, false, true},
                            {"two groups, group-level treatment", two_groups, 2, true, false}};
  for (const Design& d : designs) {
    double reference[3] = {0, 0, 0};
    for (const Coding& c : codings) {
      std::vector<double> design(3 * n);
      for (int i = 0; i < n; ++i) {
        const bool on = d.group_level ? d.group[i] == 2 : level[i] == 1.0;
        design[i] = c.intercept;
        design[n + i] = on ? c.hi : c.lo;
        design[2 * n + i] = x[i];
      }
      const raravuzi::LmerWorkspace ws =
          raravuzi::lmer_workspace(design.data(), n, 3, y, w, d.group, d.n_groups);
      ASSERT_TRUE(ws.usable) << d.name << " " << c.lo << " " << c.hi << " " << c.intercept;
      EXPECT_EQ(ws.identified, d.identified) << d.name << " " << c.lo << " " << c.intercept;
      const double thetas[] = {0.0, 0.3, 4.0};
      for (int k = 0; k < 3; ++k) {
        const double value = raravuzi::working_criterion(ws, thetas[k]);
        if (c.lo == 0.0 && c.intercept == 1.0) reference[k] = value;
        EXPECT_NEAR(value, reference[k], 1e-12 * std::fabs(reference[k]))
            << d.name << " " << c.lo << " " << c.intercept << " at " << thetas[k];
      }
    }
  }
}
