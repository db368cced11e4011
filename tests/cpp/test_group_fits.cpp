// The per-group intercept fits on a group without rows, which the pair fits
// refuse before any result is made of it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "stats/group_fits.h"

namespace {

const std::vector<int> kCounts = {2, 4, 3};
const std::vector<double> kP0 = {0.2, 0.3, 0.5};
const std::vector<int> kAllInGroup0 = {0, 0, 0};

TEST(GroupFits, BinomialRootOfAnEmptyGroupStopsAtTheLowerEndOfItsBracket) {
  // Every step moves the upper end down, so the search bisects towards -1.
  for (const std::string est : {"mle", "firth"}) {
    const raravuzi::GroupFit common = raravuzi::fit_binomial(kCounts, 9, kP0, kAllInGroup0, est);
    EXPECT_NEAR(common.beta[1], -1.0, 1e-13) << est;
    const raravuzi::GroupFit per_row =
        raravuzi::fit_binomial(kCounts, std::vector<int>{9, 9, 9}, kP0, kAllInGroup0, est);
    EXPECT_NEAR(per_row.beta[1], -1.0, 1e-13) << est;
    EXPECT_NEAR(per_row.beta[0], common.beta[0], 1e-12) << est;
  }
}

TEST(GroupFits, NaiveVarianceOfAnEmptyGroupIsInfinite) {
  EXPECT_EQ(raravuzi::naive_variance(kAllInGroup0, {1.0, 2.0, 0.5}), INFINITY);
  EXPECT_EQ(raravuzi::naive_variance({1, 1}, {1.0, 3.0}), INFINITY);
}

}  // namespace
