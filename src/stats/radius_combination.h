// Rules that turn the tests of one type pair at several radii into one
// p-value and name the radius that drives it: the Cauchy combination, the
// Davies bound for the maximum statistic and the max-T test. Pure functions,
// called from the pair-test workers.
#pragma once

#include <limits>
#include <vector>

#include "shared/modes.h"

namespace raravuzi {

// One radius of one pair.
struct RadiusStat {
  double t = std::numeric_limits<double>::quiet_NaN();   // estimate / standard error
  double df = std::numeric_limits<double>::quiet_NaN();  // degrees of freedom of t
  double p = std::numeric_limits<double>::quiet_NaN();   // two-sided p-value of t
  std::vector<double> influence;                         // per-unit influence of the estimate
};

struct MaxTestResult {
  double p = 1.0;
  int best = 0;  // 0-based index into the input vectors
};

struct CombinedTest {
  int best = -1;  // a radius from the caller's list, -1 for none
  double p = std::numeric_limits<double>::quiet_NaN();
  double p_best = std::numeric_limits<double>::quiet_NaN();
};

// Cauchy combination of the finite p-values; NaN when there is none.
double cauchy_combine(const std::vector<double>& p);

// Davies' upper bound for P(max |Z_k| > M). influence[k], t[k] and df[k]
// belong to radius k; the three must have equal lengths.
MaxTestResult davies_max(const std::vector<std::vector<double>>& influence,
                         const std::vector<double>& t, const std::vector<double>& df);

// P(max |Z_k| > M) for normal Z with the radii's influence correlation, after
// dropping radii almost collinear with an earlier one; at most 6 may remain.
MaxTestResult max_t(const std::vector<std::vector<double>>& influence,
                    const std::vector<double>& t, const std::vector<double>& df);

// max-T or the Davies bound as named, anything else (none included) Cauchy.
// radii[k] names the radius of stats[k].
CombinedTest combine_radii(const std::vector<RadiusStat>& stats, const std::vector<int>& radii,
                           RadiusCombination mode);

}  // namespace raravuzi
