// One intercept per group of regression rows with a fixed offset per row:
// the Poisson log rate in closed form and the binomial logit by a root in one
// dimension, each as the plain likelihood estimate or with Firth's penalty.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace raravuzi {

struct GroupFit {
  std::array<double, 2> beta{};  // group 0, group 1
  std::vector<double> fitted;    // fitted mean count per row
};

// Group codes must be 0 or 1 and every vector as long as counts: the callers
// check both (these functions index with the codes unchecked).
GroupFit fit_poisson(const std::vector<double>& counts, const std::vector<double>& exposure,
                     const std::vector<int>& group, const std::string& estimator);
GroupFit fit_poisson(const std::vector<int>& counts, const std::vector<double>& exposure,
                     const std::vector<int>& group, const std::string& estimator);

// trials: one number of trials per row, or one for every row.
GroupFit fit_binomial(const std::vector<int>& counts, const std::vector<int>& trials,
                      const std::vector<double>& p0, const std::vector<int>& group,
                      const std::string& estimator);
GroupFit fit_binomial(const std::vector<int>& counts, int trials, const std::vector<double>& p0,
                      const std::vector<int>& group, const std::string& estimator);

// Model variance of beta[1] - beta[0] from the per-row model variances w.
double naive_variance(const std::vector<int>& group, const std::vector<double>& w);

}  // namespace raravuzi
