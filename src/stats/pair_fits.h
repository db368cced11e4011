// Two-group pair fits: one intercept per patient group on the regression
// rows of one type pair, the variance of the contrast beta[1] - beta[0]
// (model-based or CR2 with patients as clusters) and, for the Firth Poisson
// fit, the influence of every patient and patient-image cell.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "stats/cr2.h"

namespace raravuzi {

// Patients in the order of the CR2 clusters; cells are (patient, image)
// pairs, patients in order and images in order within each.
struct PairDiagnostics {
  std::array<double, 2> S_g{};
  std::vector<double> n_i;
  std::vector<double> T_i;
  std::vector<double> l_i;
  std::vector<double> raw_residual_sum;
  std::vector<double> adjusted_residual_sum;
  std::vector<double> influence_i;
  std::vector<double> y_i;
  std::vector<double> d_i;
  std::vector<double> delta_i;
  std::vector<int> cluster;  // position of the cell's patient, not its code
  std::vector<int> image_id;
  std::vector<double> n_ij;
  std::vector<double> density_ij;
  std::vector<double> l_ij;
  std::vector<double> l_ij_group_share;
  std::vector<double> raw_residual_sum_ij;
  std::vector<double> adjusted_residual_sum_ij;
  std::vector<double> e_ij;
  std::vector<double> e_ij_share_within_patient;
  std::vector<double> influence_ij;
};

struct PairFit {
  std::array<double, 2> beta{};
  std::vector<double> fitted;
  bool naive = false;
  double naive_v_hat = 0.0;  // valid when naive
  CR2Result cr2;             // valid when not naive
  bool has_diagnostics = false;
  PairDiagnostics diagnostics;
};

// estimator "mle" or "firth"; variance "fast" (CR2) or "naive". Diagnostics
// need "firth" and "fast". Rows in one group only are refused on both paths
// (std::invalid_argument "pair fit: group g has no rows"); a group whose rows
// carry no information gets a naive variance of +Inf and a CR2 refusal.
PairFit fit_pair_poisson(const std::vector<int>& cluster, const std::vector<int>& image,
                         const std::vector<int>& group, const std::vector<double>& counts,
                         const std::vector<double>& exposure, const std::string& estimator,
                         const std::string& variance, bool diagnostics);
PairFit fit_pair_poisson(const std::vector<int>& cluster, const std::vector<int>& image,
                         const std::vector<int>& group, const std::vector<int>& counts,
                         const std::vector<double>& exposure, const std::string& estimator,
                         const std::string& variance, bool diagnostics);

PairFit fit_pair_binomial(const std::vector<int>& cluster, const std::vector<int>& image,
                          const std::vector<int>& group, const std::vector<int>& counts,
                          const std::vector<int>& trials, const std::vector<double>& p0,
                          const std::string& estimator, const std::string& variance);
PairFit fit_pair_binomial(const std::vector<int>& cluster, const std::vector<int>& image,
                          const std::vector<int>& group, const std::vector<int>& counts,
                          int trials, const std::vector<double>& p0,
                          const std::string& estimator, const std::string& variance);

}  // namespace raravuzi
