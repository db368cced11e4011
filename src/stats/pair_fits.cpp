// Pair fits of the two-group count models and their influence diagnostics.
#include "stats/pair_fits.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "stats/group_fits.h"

namespace raravuzi {
namespace {

// Fills any value that cannot be formed: delta_i when one patient is its whole group, and the
// within-patient shares when that patient's e_i is 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "fast" (CR2) or "naive"; true for naive.
bool naive_variance_chosen(const std::string& variance) {
  if (variance == "fast") return false;
  if (variance == "naive") return true;
  throw std::invalid_argument("variance must be 'fast' or 'naive'");
}

// Both intercepts of the contrast need rows: a group without any has no
// estimate, and neither variance may stand for a contrast with one side
// empty. Input without any rows keeps its empty result.
void require_rows_in_both_groups(const std::vector<int>& group) {
  if (group.empty()) return;
  std::size_t rows[2] = {0, 0};
  // Only codes 0 and 1 are counted, so rows with any other code neither satisfy nor break the
  // check.
  for (int g : group)
    if (g == 0 || g == 1) ++rows[g];
  if (rows[0] == 0) throw std::invalid_argument("pair fit: group 0 has no rows");
  if (rows[1] == 0) throw std::invalid_argument("pair fit: group 1 has no rows");
}

// A group whose plain rate is 0 (no counts over some exposure) has fitted
// means 0, so its rows carry no information for the CR2 variance; said by
// its cause rather than by the variance's refusal.
void require_positive_mle_rates(const std::array<double, 2>& beta) {
  for (int g = 0; g < 2; ++g)
    if (beta[g] == -std::numeric_limits<double>::infinity())
      throw std::runtime_error("pair fit: group " + std::to_string(g) +
                               " has no counts, so its 'mle' rate is 0 and gives no information");
}

// Needs fit.cr2 to be filled already, since patients and cells are laid out from its cluster_id
// and image_ids. Each row is mapped to its patient's position and then to its cell, and at()
// throws std::out_of_range for a row whose cluster or image the CR2 result lacks.
template <typename Count>
void fill_diagnostics(PairFit& fit, const std::vector<int>& cluster, const std::vector<int>& image,
                      const std::vector<Count>& counts, const std::vector<double>& exposure) {
  const CR2Result& cr2 = fit.cr2;
  PairDiagnostics& d = fit.diagnostics;
  const std::size_t np = cr2.cluster_id.size();
  std::unordered_map<int, std::size_t> patient;
  std::vector<std::unordered_map<int, std::size_t>> cell_of(np);
  // Prefix offsets of each patient's cells: patients with 2 and 3 images give first_cell {0, 2, 5}
  // and ncell 5.
  std::vector<std::size_t> first_cell(np + 1, 0);
  for (std::size_t p = 0; p < np; ++p) {
    patient.emplace(cr2.cluster_id[p], p);
    const std::vector<int>& ids = cr2.image_ids[p];
    first_cell[p + 1] = first_cell[p] + ids.size();
    for (std::size_t j = 0; j < ids.size(); ++j) cell_of[p].emplace(ids[j], first_cell[p] + j);
  }
  const std::size_t ncell = first_cell[np];

  d.n_i.assign(np, 0.0);
  d.y_i.assign(np, 0.0);
  d.d_i.assign(np, 0.0);
  d.n_ij.assign(ncell, 0.0);
  d.density_ij.assign(ncell, 0.0);
  std::vector<double> exposure_sum(ncell, 0.0);
  std::vector<char> varying(ncell, 0);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::size_t p = patient.at(cluster[i]);
    const std::size_t c = cell_of[p].at(image[i]);
    d.n_i[p] += 1.0;
    d.y_i[p] += static_cast<double>(counts[i]);
    d.d_i[p] += exposure[i];
    // A zero n_ij marks the cell's first row, whose exposure is kept; a later different exposure
    // marks the cell as varying, and its density becomes the mean: exposures 2, 2, 4 give 8 / 3.
    if (d.n_ij[c] == 0.0)
      d.density_ij[c] = exposure[i];
    else if (exposure[i] != d.density_ij[c])
      varying[c] = 1;
    d.n_ij[c] += 1.0;
    exposure_sum[c] += exposure[i];
  }
  for (std::size_t c = 0; c < ncell; ++c)
    if (varying[c]) d.density_ij[c] = exposure_sum[c] / d.n_ij[c];

  // T_i rebuilds each patient's exposure from its cells (n_ij times density); S_g totals T_i per
  // group, and Y and D total counts and exposure per group for delta_i.
  d.T_i.assign(np, 0.0);
  double Y[2] = {0.0, 0.0}, D[2] = {0.0, 0.0};
  d.S_g = {0.0, 0.0};
  for (std::size_t p = 0; p < np; ++p) {
    for (std::size_t c = first_cell[p]; c < first_cell[p + 1]; ++c)
      d.T_i[p] += d.n_ij[c] * d.density_ij[c];
    const int g = cr2.group[p];
    d.S_g[g] += d.T_i[p];
    Y[g] += d.y_i[p];
    D[g] += d.d_i[p];
  }

  // The contrast is beta[1] - beta[0], so a group-0 cell's adjusted residual sum enters with a
  // minus sign; each is scaled by the inverse information of its own group's intercept.
  const double coef[2] = {-1.0 / cr2.info[0], 1.0 / cr2.info[1]};
  d.l_i.resize(np);
  d.influence_i.resize(np);
  d.delta_i.resize(np);
  d.raw_residual_sum.assign(np, 0.0);
  d.adjusted_residual_sum.assign(np, 0.0);
  d.cluster.resize(ncell);
  d.image_id.resize(ncell);
  d.l_ij.resize(ncell);
  d.l_ij_group_share.resize(ncell);
  d.raw_residual_sum_ij.resize(ncell);
  d.adjusted_residual_sum_ij.resize(ncell);
  d.e_ij.resize(ncell);
  d.e_ij_share_within_patient.resize(ncell);
  d.influence_ij.resize(ncell);
  for (std::size_t p = 0; p < np; ++p) {
    const int g = cr2.group[p];
    const double ei = cr2.e_i[p];
    // l_i is the patient's share of its group's T. Below, delta_i is NaN when the patient holds
    // all of its group's counts and exposure, since nothing would remain. For Y = 10, D = 5, y =
    // 4, d = 2 it is log(10.5 / 5) - log(6.5 / 3), about 0.742 - 0.773 = -0.031.
    d.l_i[p] = d.T_i[p] / d.S_g[g];
    d.influence_i[p] = ei * ei / cr2.v_hat;
    // The Firth log rate of the group with and without this patient.
    d.delta_i[p] = (d.y_i[p] == Y[g] && d.d_i[p] == D[g])
                       ? kNaN
                       : std::log((Y[g] + 0.5) / D[g]) -
                             std::log((Y[g] - d.y_i[p] + 0.5) / (D[g] - d.d_i[p]));
    for (std::size_t j = 0; j < cr2.image_ids[p].size(); ++j) {
      const std::size_t c = first_cell[p] + j;
      d.cluster[c] = static_cast<int>(p);
      d.image_id[c] = cr2.image_ids[p][j];
      // l_ij is the cell's share of its patient's T, and l_ij_group_share multiplies it by l_i to
      // give its share of the whole group's T.
      d.l_ij[c] = d.n_ij[c] * d.density_ij[c] / d.T_i[p];
      d.l_ij_group_share[c] = d.l_ij[c] * d.l_i[p];
      d.raw_residual_sum_ij[c] = cr2.raw_residual_sums[p][j];
      d.adjusted_residual_sum_ij[c] = cr2.adjusted_residual_sums[p][j];
      d.e_ij[c] = coef[g] * d.adjusted_residual_sum_ij[c];
      // Shares of e_i are left NaN rather than divided by a zero e_i.
      d.e_ij_share_within_patient[c] = ei == 0.0 ? kNaN : d.e_ij[c] / ei;
      d.influence_ij[c] = ei == 0.0 ? kNaN : d.influence_i[p] * d.e_ij[c] / ei;
      // Patient residual sums are built from the cells, so they agree with the per-cell columns.
      d.raw_residual_sum[p] += d.raw_residual_sum_ij[c];
      d.adjusted_residual_sum[p] += d.adjusted_residual_sum_ij[c];
    }
  }
  fit.has_diagnostics = true;
}

template <typename Count>
PairFit pair_poisson(const std::vector<int>& cluster, const std::vector<int>& image,
                     const std::vector<int>& group, const std::vector<Count>& counts,
                     const std::vector<double>& exposure, const std::string& estimator,
                     const std::string& variance, bool diagnostics) {
  // Diagnostics are refused unless estimator is "firth" and variance is "fast". An unknown
  // variance string passes this test and is refused on the next line, before any fitting.
  if (diagnostics && ((variance == "fast" && estimator != "firth") || variance == "naive"))
    throw std::invalid_argument("diagnostics require estimator = 'firth' and variance = 'fast'");
  const bool naive = naive_variance_chosen(variance);
  GroupFit gf = fit_poisson(counts, exposure, group, estimator);
  require_rows_in_both_groups(group);
  PairFit fit;
  fit.beta = gf.beta;
  fit.fitted = std::move(gf.fitted);
  // The naive path returns at once, with the fitted means (the Poisson working weights) as its
  // weights; it skips the 'mle' rate check, CR2 and diagnostics.
  if (naive) {
    fit.naive = true;
    fit.naive_v_hat = naive_variance(group, fit.fitted);
    return fit;
  }
  // Only the 'mle' estimator is checked for a group rate of 0 before CR2.
  if (estimator == "mle") require_positive_mle_rates(fit.beta);
  // Raw residuals are count minus fitted mean, one per row in input order.
  std::vector<double> r(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i)
    r[i] = static_cast<double>(counts[i]) - fit.fitted[i];
  // A Poisson row's working weight is its fitted mean.
  fit.cr2 = cr2_wald(cluster, image, group, fit.fitted, r);
  if (diagnostics) fill_diagnostics(fit, cluster, image, counts, exposure);
  return fit;
}

// Trials is either one int shared by all rows or a per-row vector, and if constexpr picks how m is
// read.
template <typename Trials>
PairFit pair_binomial(const std::vector<int>& cluster, const std::vector<int>& image,
                      const std::vector<int>& group, const std::vector<int>& counts,
                      const Trials& trials, const std::vector<double>& p0,
                      const std::string& estimator, const std::string& variance) {
  const bool naive = naive_variance_chosen(variance);
  GroupFit gf = fit_binomial(counts, trials, p0, group, estimator);
  require_rows_in_both_groups(group);
  PairFit fit;
  fit.beta = gf.beta;
  fit.fitted = std::move(gf.fitted);
  const std::size_t n = counts.size();
  std::vector<double> w(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    double m;
    if constexpr (std::is_same_v<Trials, int>)
      m = trials;
    else
      m = trials[i];
    // For m = 10 and fitted 3, p is 0.3 and the weight is 10 * 0.3 * 0.7 = 2.1. When m is 0, p is
    // not finite, but the guard below sets the weight to 0 without using it.
    const double p = fit.fitted[i] / m;
    // A row of no trials carries no information (m p (1 - p) tends to 0).
    w[i] = m > 0 ? m * p * (1.0 - p) : 0.0;
    r[i] = counts[i] - fit.fitted[i];
  }
  // The binomial fit has no diagnostics; both variances take the binomial weights w where the
  // Poisson fit takes fitted means.
  if (naive) {
    fit.naive = true;
    fit.naive_v_hat = naive_variance(group, w);
  } else {
    fit.cr2 = cr2_wald(cluster, image, group, w, r);
  }
  return fit;
}

}  // namespace

// These four overloads only instantiate the templates for double or int counts and for per-row or
// shared trials.
PairFit fit_pair_poisson(const std::vector<int>& cluster, const std::vector<int>& image,
                         const std::vector<int>& group, const std::vector<double>& counts,
                         const std::vector<double>& exposure, const std::string& estimator,
                         const std::string& variance, bool diagnostics) {
  return pair_poisson(cluster, image, group, counts, exposure, estimator, variance, diagnostics);
}

PairFit fit_pair_poisson(const std::vector<int>& cluster, const std::vector<int>& image,
                         const std::vector<int>& group, const std::vector<int>& counts,
                         const std::vector<double>& exposure, const std::string& estimator,
                         const std::string& variance, bool diagnostics) {
  return pair_poisson(cluster, image, group, counts, exposure, estimator, variance, diagnostics);
}

PairFit fit_pair_binomial(const std::vector<int>& cluster, const std::vector<int>& image,
                          const std::vector<int>& group, const std::vector<int>& counts,
                          const std::vector<int>& trials, const std::vector<double>& p0,
                          const std::string& estimator, const std::string& variance) {
  return pair_binomial(cluster, image, group, counts, trials, p0, estimator, variance);
}

PairFit fit_pair_binomial(const std::vector<int>& cluster, const std::vector<int>& image,
                          const std::vector<int>& group, const std::vector<int>& counts,
                          int trials, const std::vector<double>& p0,
                          const std::string& estimator, const std::string& variance) {
  return pair_binomial(cluster, image, group, counts, trials, p0, estimator, variance);
}

}  // namespace raravuzi
