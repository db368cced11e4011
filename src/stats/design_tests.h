// Design tests: image rows regressed on an image-level design (group
// indicators, covariates) with a random effect per unit, and contrasts of the
// coefficients tested with a CR2 cluster-robust variance, one cluster per
// unit. Pure and re-entrant: the pair-test workers call them concurrently.
#pragma once

#include "shared/eigen.h"

#include <string>
#include <vector>

#include "stats/image_rows.h"

namespace raravuzi {

// Row indices per unit, units in order of the first row carrying their code,
// each list ascending.
using Units = std::vector<std::vector<int>>;

struct DesignResult {
  bool ok = false;
  std::string reason;              // reason code of a refusal
  std::vector<double> theta;       // the p coefficients, design-column order
  double estimate = 0;             // L . beta
  double se = 0;
  double df = 0;
  double p = 1.0;                  // two-sided
  double tau2 = 0;                 // between-unit variance used
  std::vector<double> influence;   // per unit code: CR2-adjusted contribution
};

struct JointDesignResult {
  bool ok = false;
  std::string reason;
  double statistic = 0;  // F statistic
  double df1 = 0;        // the number of contrasts, also when refused
  double df2 = 0;
  double p = 1.0;        // NaN after "too_few_df"
  double wald = 0;
  double tau2 = 0;
};

// Paule-Mandel type estimate (>= 0) of the between-unit variance: the tau2 at
// which the generalised Q of the fit equals units - p; infinity where Q stays
// above units - p at the largest finite tau2 (the tests refuse that with
// "tau2_unbounded"). X(i, k) = n_i * design.
double design_tau2(const ImageRows& rows, const Units& units, const Eigen::MatrixXd& X);

// unit: one code in [0, n_units) per row; design: J x p row-major; contrasts:
// n_contrasts x p row-major; tau2 < 0 asks for the estimate; pooled_k <= p.
std::vector<DesignResult> design_tests(const ImageRows& rows, const std::vector<int>& unit,
                                       int n_units, const std::vector<double>& design, int p,
                                       const std::vector<double>& contrasts, int n_contrasts,
                                       double tau2, bool hartung_knapp, int pooled_k);

DesignResult design_test(const ImageRows& rows, const std::vector<int>& unit, int n_units,
                         const std::vector<double>& design, int p,
                         const std::vector<double>& contrast, double tau2);

// Group 1 against group 0 at the mean covariate; rows with a negative group
// code are left out.
DesignResult availability_test(const ImageRows& rows, const std::vector<int>& unit,
                               const std::vector<int>& group, int n_units,
                               const std::vector<double>& covariate, double tau2);

// The q contrasts (q >= 1, row-major q x p) tested jointly: HTZ F test, or the
// Hartung-Knapp variant.
JointDesignResult design_joint_test(const ImageRows& rows, const std::vector<int>& unit,
                                    const std::vector<double>& design, int p,
                                    const std::vector<double>& contrasts, int q, double tau2,
                                    bool hartung_knapp);

}  // namespace raravuzi
