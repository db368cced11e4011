// CR2 (bias-reduced linearisation) cluster-robust variance of the contrast
// beta[1] - beta[0] of the two-intercept model, with patients as clusters and
// Bell-McCaffrey degrees of freedom.
#pragma once

#include <array>
#include <vector>

namespace raravuzi {

struct CR2Result {
  std::array<double, 2> info{};                          // sum of w per group
  std::vector<int> cluster_id;                           // first-appearance order
  std::vector<int> group;                                // per cluster
  std::vector<double> e_i;                               // per cluster, adjusted contribution
  std::vector<std::vector<int>> image_ids;               // per cluster, first-appearance order
  std::vector<std::vector<double>> adjusted_residual_sums;  // per cluster and image
  std::vector<std::vector<double>> raw_residual_sums;       // per cluster and image
  double v_hat = 0.0;
  double df = 0.0;
};

// One element per row: patient code, image code (grouped within patients),
// group 0 or 1, working weight w (the row's model variance, finite and >= 0)
// and raw residual r (finite). A row of weight 0 carries no information: the
// adjustment leaves it as it is, while its residual still counts. Each group
// needs rows of its own (a contrast with one side empty is refused), except
// that no rows at all give v_hat 0 and df NaN.
CR2Result cr2_wald(const std::vector<int>& cluster, const std::vector<int>& image,
                   const std::vector<int>& group, const std::vector<double>& w,
                   const std::vector<double>& r);

}  // namespace raravuzi
