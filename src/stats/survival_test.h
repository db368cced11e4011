// The survival test: per-image estimates regressed on a patient survival score
// in the random-effects meta-regression of the design tests (optionally
// adjusted for an image covariate), and the hazard ratio of the shrunken,
// standardised patient estimates from a one-covariate Cox fit. Pure and
// re-entrant; a test that cannot be made is a result with a reason code.
#pragma once

#include <string>
#include <vector>

#include "stats/image_rows.h"

namespace raravuzi {

// Hazard results (log_hr_sd .. log_hr_unit) are NaN when the patient estimates
// are too unreliable or do not vary, or when their Cox fit is refused.
struct SurvivalResult {
  bool ok = false;
  std::string reason;
  double score_coef = 0;   // slope of the per-image estimate on the score
  double score_se = 0;
  double score_df = 0;
  double score_p = 1;
  double log_hr_sd = 0;    // per SD of the shrunken patient estimates
  double hr_sd = 1;
  double hr_se = 0;
  double hr_p = 1;
  double log_hr_unit = 0;  // per unit of the patient estimate
  double tau2 = 0;         // of the intercept-only design test
};

// unit: one code in [0, n_units) per row; score, time, status: indexed by unit
// code, at least n_units each (a unit whose score is not finite is left out);
// covariate: one value per row, or empty.
SurvivalResult survival_test(const ImageRows& rows, const std::vector<int>& unit, int n_units,
                             const std::vector<double>& score, const std::vector<double>& time,
                             const std::vector<int>& status, const std::vector<double>& covariate);

}  // namespace raravuzi
