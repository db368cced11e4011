#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stats/design_tests.h"

namespace {

// U units of 1 to 4 images, two groups and an image covariate.
struct Study {
  raravuzi::ImageRows rows;
  std::vector<int> unit, group;
  std::vector<double> covariate, design;  // design: J x 3 row-major
  int n_units;
};

Study make_study(unsigned seed, int U) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(0, 1);
  std::normal_distribution<double> norm;
  Study s;
  s.n_units = U;
  for (int u = 0; u < U; ++u) {
    const double b = 0.3 * norm(gen);
    const int images = 1 + static_cast<int>(4 * unif(gen));
    for (int k = 0; k < images; ++k) {
      const double n = 5 + 25 * unif(gen), E = 10 + 40 * unif(gen), v = 2 + 18 * unif(gen);
      const double x = norm(gen);
      const int g = u % 2;
      s.rows.img.push_back(static_cast<int>(s.rows.img.size()));
      s.rows.O.push_back(E + n * (0.2 * g + 0.1 * x + b) + std::sqrt(v) * norm(gen));
      s.rows.E.push_back(E);
      s.rows.n.push_back(n);
      s.rows.v.push_back(v);
      s.unit.push_back(u);
      s.group.push_back(g);
      s.covariate.push_back(x);
      s.design.insert(s.design.end(), {g == 0 ? 1.0 : 0.0, g == 1 ? 1.0 : 0.0, x});
    }
  }
  return s;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same(const raravuzi::DesignResult& a, const raravuzi::DesignResult& b) {
  if (a.ok != b.ok || a.reason != b.reason || a.theta.size() != b.theta.size() ||
      a.influence.size() != b.influence.size())
    return false;
  for (std::size_t k = 0; k < a.theta.size(); ++k)
    if (!same_bits(a.theta[k], b.theta[k])) return false;
  for (std::size_t k = 0; k < a.influence.size(); ++k)
    if (!same_bits(a.influence[k], b.influence[k])) return false;
  return same_bits(a.estimate, b.estimate) && same_bits(a.se, b.se) && same_bits(a.df, b.df) &&
         same_bits(a.p, b.p) && same_bits(a.tau2, b.tau2);
}

bool same(const raravuzi::JointDesignResult& a, const raravuzi::JointDesignResult& b) {
  return a.ok == b.ok && a.reason == b.reason && same_bits(a.statistic, b.statistic) &&
         same_bits(a.df1, b.df1) && same_bits(a.df2, b.df2) && same_bits(a.p, b.p) &&
         same_bits(a.wald, b.wald) && same_bits(a.tau2, b.tau2);
}

const std::vector<double> kContrasts = {-1, 1, 0, 0, 0, 1};

}  // namespace

// The pair-test workers call the design tests at the same time on their own
// data; each call must give the bits a lone call gives.
TEST(DesignTests, ConcurrentCallsMatchSerialBitForBit) {
  std::vector<Study> studies;
  for (unsigned seed = 1; seed <= 8; ++seed) studies.push_back(make_study(seed, 10 + seed));
  auto run = [&](const Study& s, std::vector<raravuzi::DesignResult>& tests,
                 raravuzi::JointDesignResult& joint, raravuzi::DesignResult& availability) {
    tests = raravuzi::design_tests(s.rows, s.unit, s.n_units, s.design, 3, kContrasts, 2, -1,
                                   false, 2);
    joint = raravuzi::design_joint_test(s.rows, s.unit, s.design, 3, kContrasts, 2, -1, false);
    availability =
        raravuzi::availability_test(s.rows, s.unit, s.group, s.n_units, s.covariate, -1);
  };
  const std::size_t S = studies.size();
  std::vector<std::vector<raravuzi::DesignResult>> tests(S), tests_mt(S);
  std::vector<raravuzi::JointDesignResult> joint(S), joint_mt(S);
  std::vector<raravuzi::DesignResult> avail(S), avail_mt(S);
  for (std::size_t i = 0; i < S; ++i) run(studies[i], tests[i], joint[i], avail[i]);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < S; ++i)
    threads.emplace_back([&, i] { run(studies[i], tests_mt[i], joint_mt[i], avail_mt[i]); });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < S; ++i) {
    ASSERT_TRUE(tests[i][0].ok);
    ASSERT_TRUE(joint[i].ok);
    EXPECT_TRUE(same(tests[i][0], tests_mt[i][0]) && same(tests[i][1], tests_mt[i][1])) << i;
    EXPECT_TRUE(same(joint[i], joint_mt[i])) << i;
    EXPECT_TRUE(same(avail[i], avail_mt[i])) << i;
  }
}

// Callers other than the R bindings (the pair tests, the survival test) reach
// the cores directly: a short vector or a bad unit code is refused, not read
// or written out of bounds.
TEST(DesignTests, MalformedInputIsRefused) {
  const Study s = make_study(3, 8);
  const int J = static_cast<int>(s.unit.size());
  std::vector<int> short_unit(s.unit.begin(), s.unit.end() - 1);
  std::vector<int> negative = s.unit;
  negative[1] = -1;
  std::vector<int> too_big = s.unit;
  too_big[2] = s.n_units;
  const std::vector<double> short_design(s.design.begin(), s.design.end() - 1);
  const std::vector<double> short_contrasts(kContrasts.begin(), kContrasts.end() - 1);
  raravuzi::ImageRows short_v = s.rows;
  short_v.v.pop_back();
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { raravuzi::design_tests(s.rows, short_unit, 8, s.design, 3, kContrasts, 2, 0, false, 0); },
       "design_tests: one unit code per row"},
      {[&] { raravuzi::design_tests(s.rows, negative, 8, s.design, 3, kContrasts, 2, 0, false, 0); },
       "design_tests: negative unit code"},
      {[&] { raravuzi::design_tests(s.rows, too_big, 8, s.design, 3, kContrasts, 2, 0, false, 0); },
       "design_tests: unit code not below n_units"},
      {[&] { raravuzi::design_tests(s.rows, s.unit, 8, short_design, 3, kContrasts, 2, 0, false, 0); },
       "design_tests: design too short"},
      {[&] { raravuzi::design_tests(s.rows, s.unit, 8, s.design, 3, short_contrasts, 2, 0, false, 0); },
       "design_tests: contrasts too short"},
      {[&] { raravuzi::design_tests(short_v, s.unit, 8, s.design, 3, kContrasts, 2, 0, false, 0); },
       "design_tests: image row columns differ in length"},
      {[&] { raravuzi::design_tests(s.rows, s.unit, 8, {}, 0, {}, 1, -1, false, 0); },
       "design_tests: the design needs at least one column"},
      {[&] { raravuzi::design_joint_test(s.rows, s.unit, {}, 0, {}, 1, 0, true); },
       "design_joint_test: the design needs at least one column"},
      {[&] { raravuzi::design_joint_test(s.rows, s.unit, s.design, 3, kContrasts, 0, 0, false); },
       "design_joint_test: at least one contrast is needed"},
      {[&] { raravuzi::design_joint_test(s.rows, negative, s.design, 3, kContrasts, 2, 0, false); },
       "design_joint_test: negative unit code"},
      {[&] { raravuzi::design_joint_test(s.rows, s.unit, s.design, 3, short_contrasts, 2, 0, true); },
       "design_joint_test: contrasts too short"},
      {[&] {
         raravuzi::availability_test(s.rows, s.unit, std::vector<int>(J - 1, 0), 8, s.covariate, 0);
       },
       "availability_test: one unit, group and covariate per row"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

namespace {

// The study with its covariate column (design column 2) times factor.
Study rescaled(Study s, double factor) {
  for (std::size_t i = 2; i < s.design.size(); i += 3) s.design[i] *= factor;
  for (double& x : s.covariate) x *= factor;
  return s;
}

}  // namespace

// The fit decides rank and inverts on the information matrix equilibrated by
// powers of two, so a column scaled by a power of two gives the same bits in
// every result but those in the units of its own coefficient, which are
// scaled exactly.
TEST(DesignTests, PowerOfTwoColumnScalesAreExact) {
  const Study s = make_study(11, 16);
  const std::vector<double> contrasts = {-1, 1, 0, 0, 0, 1};
  struct Mode {
    double tau2;
    bool hartung_knapp;
    int pooled_k;
  };
  const std::vector<Mode> modes = {
      {0.05, false, 0}, {-1, false, 0}, {-1, true, 0}, {0.05, false, 2}};
  for (const double factor : {std::ldexp(1.0, -40), std::ldexp(1.0, -3), std::ldexp(1.0, 33)}) {
    const Study t = rescaled(s, factor);
    for (const Mode& m : modes) {
      const auto ref = raravuzi::design_tests(s.rows, s.unit, s.n_units, s.design, 3, contrasts, 2,
                                              m.tau2, m.hartung_knapp, m.pooled_k);
      const auto res = raravuzi::design_tests(t.rows, t.unit, t.n_units, t.design, 3, contrasts, 2,
                                              m.tau2, m.hartung_knapp, m.pooled_k);
      ASSERT_TRUE(ref[0].ok && ref[1].ok);
      ASSERT_TRUE(res[0].ok && res[1].ok) << factor << " " << m.tau2;
      // Group contrast: all bits; the covariate's own: its coefficient's units.
      raravuzi::DesignResult group = res[0], slope = res[1];
      group.theta[2] *= factor;
      EXPECT_TRUE(same(group, ref[0])) << factor << " " << m.tau2;
      slope.theta[2] *= factor;
      slope.estimate *= factor;
      slope.se *= factor;
      for (double& g : slope.influence) g *= factor;
      EXPECT_TRUE(same(slope, ref[1])) << factor << " " << m.tau2;
    }
    raravuzi::DesignResult avail =
        raravuzi::availability_test(t.rows, t.unit, t.group, t.n_units, t.covariate, -1);
    ASSERT_TRUE(avail.ok) << factor;
    avail.theta[2] *= factor;
    EXPECT_TRUE(same(avail, raravuzi::availability_test(s.rows, s.unit, s.group, s.n_units,
                                                        s.covariate, -1)))
        << factor;
  }
}

// A unit alone in its group: I - H of that unit is singular. The group
// difference rests mostly on it and is refused, jointly too; the slope is
// tested with finite results, the contribution of such a unit of one image
// (I - H = 0) is exactly 0, and the calls give the same bits on several
// threads at once.
TEST(DesignTests, LoneUnitGroupsAreDeterministic) {
  std::vector<Study> studies;
  for (unsigned seed = 21; seed <= 26; ++seed) {
    Study s = make_study(seed, 9 + seed % 4);
    // Unit 0 alone in group 1, the others in group 0.
    for (std::size_t i = 0; i < s.unit.size(); ++i) {
      const int g = s.unit[i] == 0 ? 1 : 0;
      s.group[i] = g;
      s.design[3 * i] = g == 0 ? 1.0 : 0.0;
      s.design[3 * i + 1] = g == 1 ? 1.0 : 0.0;
    }
    studies.push_back(s);
  }
  const std::vector<double> contrasts = {-1, 1, 0, 0, 0, 1};
  const std::size_t S = studies.size();
  std::vector<std::vector<raravuzi::DesignResult>> serial(S), threaded(S);
  std::vector<raravuzi::JointDesignResult> joint(S), joint_mt(S);
  auto run = [&](std::size_t i, std::vector<raravuzi::DesignResult>& tests,
                 raravuzi::JointDesignResult& j) {
    const Study& s = studies[i];
    tests = raravuzi::design_tests(s.rows, s.unit, s.n_units, s.design, 3, contrasts, 2, 0.1,
                                   false, 0);
    j = raravuzi::design_joint_test(s.rows, s.unit, s.design, 3, contrasts, 2, 0.1, false);
  };
  for (std::size_t i = 0; i < S; ++i) run(i, serial[i], joint[i]);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < S; ++i)
    threads.emplace_back([&, i] { run(i, threaded[i], joint_mt[i]); });
  for (std::thread& t : threads) t.join();
  int single_image = 0;
  for (std::size_t i = 0; i < S; ++i) {
    const Study& s = studies[i];
    int lone_rows = 0;
    for (int u : s.unit) lone_rows += u == 0;
    EXPECT_EQ(serial[i][0].reason, "too_few_units") << i;
    EXPECT_EQ(joint[i].reason, "too_few_units") << i;
    ASSERT_TRUE(serial[i][1].ok) << i;
    EXPECT_TRUE(std::isfinite(serial[i][1].se) && std::isfinite(serial[i][1].df) &&
                serial[i][1].df > 0)
        << i;
    // A lone unit of one image has I - H = 0.
    if (lone_rows == 1) {
      ++single_image;
      EXPECT_EQ(serial[i][1].influence[0], 0.0) << i;
    }
    EXPECT_TRUE(same(serial[i][0], threaded[i][0]) && same(serial[i][1], threaded[i][1])) << i;
    EXPECT_TRUE(same(joint[i], joint_mt[i])) << i;
  }
  EXPECT_GT(single_image, 0);
}

// The tau2 estimate sees the design only through its column space: a
// covariate shifted far beside an intercept leaves it, and a design of lower
// rank than its column count gives 0 without a search.
TEST(DesignTests, Tau2FollowsTheColumnSpaceOnly) {
  const Study s = make_study(31, 24);
  const Eigen::Index J = static_cast<Eigen::Index>(s.rows.O.size());
  raravuzi::Units units(static_cast<std::size_t>(s.n_units));
  for (std::size_t i = 0; i < s.unit.size(); ++i) units[s.unit[i]].push_back(static_cast<int>(i));
  auto design = [&](double shift, bool repeat) {
    Eigen::MatrixXd X(J, repeat ? 4 : 3);
    for (Eigen::Index i = 0; i < J; ++i) {
      const double n = s.rows.n[i];
      X(i, 0) = n;
      X(i, 1) = n * s.design[3 * i + 1];
      X(i, 2) = n * (s.covariate[i] + shift);
      if (repeat) X(i, 3) = 3 * X(i, 2);
    }
    return X;
  };
  const double ref = raravuzi::design_tau2(s.rows, units, design(0, false));
  ASSERT_GT(ref, 0);
  for (const double shift : {1e3, 1e6, 1e8}) {
    const double tau2 = raravuzi::design_tau2(s.rows, units, design(shift, false));
    EXPECT_NEAR(tau2, ref, (shift > 1e6 ? 1e-4 : 1e-6) * ref) << shift;
    EXPECT_EQ(raravuzi::design_tau2(s.rows, units, design(shift, true)), 0.0) << shift;
  }
}
