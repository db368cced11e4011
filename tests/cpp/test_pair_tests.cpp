// The design step of the pair tests on inputs the R binding never passes: a
// NaN cell count, rows of images without a group, no rows at all.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stats/pair_design.h"

namespace {

using raravuzi::ImageRows;
using raravuzi::PairDesignResult;

// Six images of six units, three per group, with estimates that vary.
struct Fixture {
  ImageRows rows;
  std::vector<int> unit{0, 1, 2, 3, 4, 5};
  std::vector<int> group{0, 0, 0, 1, 1, 1};
  std::vector<double> counts;  // 6 images x 2 types, row-major
  Fixture() {
    const double y[] = {0.1, -0.3, 0.2, 0.9, 0.5, 1.2};
    for (int i = 0; i < 6; ++i) {
      rows.img.push_back(i);
      rows.O.push_back(y[i]);
      rows.E.push_back(0);
      rows.n.push_back(1);
      rows.v.push_back(0.05 + 0.01 * i);
      counts.push_back(10);  // every image the same proportion of type 0
      counts.push_back(30);
    }
  }
  PairDesignResult run(bool abundance, const double* design, int e, bool se_positive = true) const {
    return raravuzi::pair_design_test(rows, unit, group, 6, counts.data(), 2, 0, abundance, design,
                                      e, true, 0.0, false, se_positive, false);
  }
};

TEST(PairDesign, ConstantAbundanceWithoutDesignRunsNothing) {
  const PairDesignResult d = Fixture().run(true, nullptr, 0);
  EXPECT_EQ(d.status, 0);
  EXPECT_FALSE(d.abundance_used);
  EXPECT_TRUE(d.tests.empty());
}

TEST(PairDesign, NanCountMarksAbundanceAsVaryingAndIsNotDropped) {
  Fixture f;
  f.counts[2 * 4] = std::numeric_limits<double>::quiet_NaN();
  const PairDesignResult d = f.run(true, nullptr, 0);
  EXPECT_TRUE(d.abundance_used);
  ASSERT_EQ(d.tests.size(), 2u);  // group difference and abundance effect
  EXPECT_NE(d.status, 0);
}

TEST(PairDesign, RowsWithoutGroupDoNotMakeAbundanceVary) {
  Fixture f;
  // A seventh row of an image without a group, with another proportion.
  f.rows.img.push_back(6);
  f.rows.O.push_back(5.0);
  f.rows.E.push_back(0);
  f.rows.n.push_back(1);
  f.rows.v.push_back(0.1);
  f.unit.push_back(0);
  f.group.push_back(-1);
  f.counts.push_back(1);
  f.counts.push_back(39);
  const PairDesignResult d = raravuzi::pair_design_test(
      f.rows, f.unit, f.group, 6, f.counts.data(), 2, 0, true, nullptr, 0, true, 0.0, false, true, false);
  EXPECT_EQ(d.status, 0);
  EXPECT_FALSE(d.abundance_used);
}

TEST(PairDesign, ZeroStandardErrorRefusesAnyCovariate) {
  const std::vector<double> design{1, 2, 3, 1, 2, 3};
  const PairDesignResult d = Fixture().run(false, design.data(), 1, false);
  EXPECT_EQ(d.status, 2);
  ASSERT_EQ(d.tests.size(), 1u);
  EXPECT_EQ(d.tests[0].reason, "no_variation");
  EXPECT_FALSE(d.tests[0].ok);
  EXPECT_EQ(d.tests[0].p, 1.0);
  EXPECT_EQ(d.tests[0].se, 0.0);
}

TEST(PairDesign, NoRowsWithCovariatesIsRefusedByTheDesignTests) {
  const ImageRows none;
  const std::vector<int> empty;
  const std::vector<double> design{1, 2};
  const std::vector<double> counts{1, 1};
  const PairDesignResult d = raravuzi::pair_design_test(none, empty, empty, 4, counts.data(), 2, 0,
                                                        true, design.data(), 1, true, 0.1, false,
                                                        true, false);
  EXPECT_EQ(d.status, 2);
  EXPECT_FALSE(d.abundance_used);
  ASSERT_EQ(d.tests.size(), 2u);
  EXPECT_EQ(d.tests[0].reason, "too_few_units");
  // And with nothing to adjust for, nothing runs even without rows.
  EXPECT_EQ(raravuzi::pair_design_test(none, empty, empty, 4, counts.data(), 2, 0, true, nullptr,
                                       0, true, 0.1, false, false, false)
                .status,
            0);
}

TEST(PairDesign, NanDesignValueDropsOnlyItsRow) {
  Fixture f;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> with_nan{1, 2, 3, 1, nan, 3};
  const PairDesignResult d = f.run(false, with_nan.data(), 1);
  // The same rows without image 4; its NaN is then never read.
  ImageRows sub;
  std::vector<int> unit, group;
  for (int i = 0; i < 6; ++i) {
    if (i == 4) continue;
    sub.img.push_back(i);
    sub.O.push_back(f.rows.O[i]);
    sub.E.push_back(0);
    sub.n.push_back(1);
    sub.v.push_back(f.rows.v[i]);
    unit.push_back(f.unit[i]);
    group.push_back(f.group[i]);
  }
  const PairDesignResult ref = raravuzi::pair_design_test(sub, unit, group, 6, f.counts.data(), 2, 0,
                                                          false, with_nan.data(), 1, true, 0.0, false,
                                                          true, false);
  ASSERT_EQ(d.status, ref.status);
  ASSERT_EQ(d.tests.size(), 2u);
  EXPECT_EQ(d.tests[0].estimate, ref.tests[0].estimate);
  EXPECT_EQ(d.tests[1].p, ref.tests[1].p);
}

}  // namespace
