// Cox proportional-hazards fit of right-censored times, Efron's ties, by
// Newton-Raphson with step halving from a zero start. The survival test and the
// stats_cox_fit routine use it. Pure and re-entrant; a failed fit is a result.
#pragma once

#include <vector>

namespace raravuzi {

// A refused fit has ok false, all four vectors empty and loglik 0.
struct CoxResult {
  bool ok = false;
  std::vector<double> beta;        // p coefficients
  std::vector<double> se;          // Wald standard errors
  std::vector<double> p;           // two-sided Wald p-values
  std::vector<double> martingale;  // per subject, input order
  double loglik = 0;               // log partial likelihood at beta
};

// status: 0 censored, any other code an event (its residual starts from the
// code's value). x: n x p row-major, at least n*p values; p may be 0. A NaN
// time, a non-finite covariate, columns that are constant or collinear with
// each other (up to rounding of their values), or a likelihood without a
// finite, well-determined maximum (one that rises without bound along some
// direction, or a singular information) refuse the fit.
CoxResult cox_fit(const std::vector<double>& time, const std::vector<int>& status,
                  const std::vector<double>& x, int n_covariates);

}  // namespace raravuzi
