// R bindings of the pair fits: a Poisson fit with an exposure per row and a
// binomial fit with one trials count for all rows or one per row.
#include <Rcpp.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "shared/r/checks.h"
#include "shared/r/r_calls.h"
#include "stats/pair_fits.h"

namespace {

// Reports the position counted from 1, as R does, so a failing row i = 4 reads "at position 5".
[[noreturn]] void refuse_at(const char* name, const char* what, R_xlen_t i) {
  raravuzi::refuse(std::string(name) + " has " + what + " at position " + std::to_string(i + 1));
}

// The columns of one call; the fits index every vector by the rows of counts
// and the accumulators by the group codes, so all of it is checked here.
struct PairRows {
  // These three fields are references to the caller's vectors, so a PairRows is only built and
  // checked inside the binding call that owns those vectors.
  const Rcpp::IntegerVector& cluster;
  const Rcpp::IntegerVector& image;
  const Rcpp::IntegerVector& group;
  // check_pair_rows reads counts through REAL when its type is REALSXP and through INTEGER
  // otherwise.
  SEXP counts;                                // numeric (Poisson) or integer (binomial)
  // A null pointer means the argument does not apply to this fit. A non-null p0 is what marks a
  // binomial call in the checks below.
  const Rcpp::NumericVector* exposure;        // Poisson
  const Rcpp::NumericVector* p0;              // binomial
  const Rcpp::IntegerVector* trials_per_row;  // binomial, one per row
  // Read only when trials_per_row is null. The Poisson call passes 0, which nothing reads.
  int trials;                                 // binomial, one for all rows
};

// Every length is checked against the number of counts before any per-row loop runs, so the later
// loops index each vector within bounds. Any failure refuses at the first bad row.
void check_pair_rows(const PairRows& a) {
  const R_xlen_t n = Rf_xlength(a.counts);
  raravuzi::check_length(a.cluster.size(), n, "cluster");
  raravuzi::check_length(a.image.size(), n, "image");
  raravuzi::check_length(a.group.size(), n, "group");
  if (a.exposure) raravuzi::check_length(a.exposure->size(), n, "exposure");
  if (a.trials_per_row) raravuzi::check_length(a.trials_per_row->size(), n, "trials");
  if (a.p0) raravuzi::check_length(a.p0->size(), n, "p0");
  // Checked only for the binomial fit with one shared count, the only case that uses it.
  if (!a.trials_per_row && a.p0) raravuzi::nonnegative_count(a.trials, "trials");

  for (R_xlen_t i = 0; i < n; ++i)
    if (a.cluster[i] == NA_INTEGER) refuse_at("cluster", "an NA code", i);
  for (R_xlen_t i = 0; i < n; ++i)
    if (a.image[i] == NA_INTEGER) refuse_at("image", "an NA code", i);
  // Unlike cluster and image, which only refuse NA, group goes through check_codes with 2 as the
  // code count.
  raravuzi::check_codes(a.group.begin(), n, 2, "group");
  // The negated test also refuses NaN, because every comparison with NaN is false.
  if (TYPEOF(a.counts) == REALSXP) {
    const double* y = REAL(a.counts);
    for (R_xlen_t i = 0; i < n; ++i)
      if (!(std::isfinite(y[i]) && y[i] >= 0)) refuse_at("counts", "an NA, infinite or negative value", i);
  } else {
    const int* y = INTEGER(a.counts);
    for (R_xlen_t i = 0; i < n; ++i)
      if (y[i] == NA_INTEGER || y[i] < 0) refuse_at("counts", "an NA or negative value", i);
  }
  // Only the Poisson call passes exposure, and its counts are numeric, so reading them through
  // REAL here is valid.
  if (a.exposure) {
    const double* y = REAL(a.counts);
    for (R_xlen_t i = 0; i < n; ++i) {
      const double e = (*a.exposure)[i];
      // An exposure of 0 is allowed here; it is refused below only where the row also has a
      // positive count.
      if (!(std::isfinite(e) && e >= 0)) refuse_at("exposure", "a NaN, infinite or negative value", i);
      // A count where nothing is expected has probability 0 under the model.
      if (y[i] > 0 && e == 0) refuse_at("counts", "a count at zero exposure", i);
    }
  }
  if (a.p0)
    for (R_xlen_t i = 0; i < n; ++i) {
      const double p = (*a.p0)[i];
      // Written as a negation so that NaN, which fails both comparisons, is refused too. For
      // example, p = 1.2 and NaN are both refused.
      if (!(p >= 0 && p <= 1)) refuse_at("p0", "a NaN or a value outside [0, 1]", i);
    }
  if (a.trials_per_row)
    for (R_xlen_t i = 0; i < n; ++i) {
      const int m = (*a.trials_per_row)[i];
      // Per-row trials are checked before the loop below compares counts with them.
      if (m == NA_INTEGER || m < 0) refuse_at("trials", "an NA or negative value", i);
    }
  // The binomial calls pass integer counts, so INTEGER is valid. NA counts and NA trials were
  // already refused, so a count of 5 against 4 trials is refused here.
  if (a.p0) {
    const int* y = INTEGER(a.counts);
    for (R_xlen_t i = 0; i < n; ++i) {
      // Per-row trials take precedence, so the shared trials value is ignored whenever a per-row
      // vector is given.
      const int m = a.trials_per_row ? (*a.trials_per_row)[i] : a.trials;
      if (y[i] > m) refuse_at("counts", "a count above its trials", i);
    }
  }
}


// The nums and ints overloads copy the fit's std containers into fresh R vectors.
Rcpp::NumericVector nums(const std::vector<double>& x) {
  return raravuzi::r_vector<Rcpp::NumericVector>(x);
}

Rcpp::NumericVector nums(const std::array<double, 2>& x) {
  return raravuzi::r_vector<Rcpp::NumericVector>(x.begin(), x.end());
}

Rcpp::IntegerVector ints(const std::vector<int>& x) {
  return raravuzi::r_vector<Rcpp::IntegerVector>(x);
}

// A naive fit reports naive_v_hat with df = Inf. Any other fit takes v_hat and df from cr2. The
// patient and image lists are added only when diagnostics were computed.
Rcpp::List pair_fit_to_list(const raravuzi::PairFit& fit) {
  using raravuzi::named_list;
  using raravuzi::r_scalar;
  const double v_hat = fit.naive ? fit.naive_v_hat : fit.cr2.v_hat;
  const double df = fit.naive ? R_PosInf : fit.cr2.df;
  if (!fit.has_diagnostics)
    return named_list(
        {{"beta", nums(fit.beta)}, {"v_hat", r_scalar(v_hat)}, {"df", r_scalar(df)}});
  const raravuzi::PairDiagnostics& d = fit.diagnostics;
  // Per cluster, this list mixes cr2 fields (cluster_id, group, e_i) with the diagnostics record.
  const Rcpp::List patient =
      named_list({{"cluster_id", ints(fit.cr2.cluster_id)},
                  {"group", ints(fit.cr2.group)},
                  {"n_i", nums(d.n_i)},
                  {"T_i", nums(d.T_i)},
                  {"S_g", nums(d.S_g)},
                  {"l_i", nums(d.l_i)},
                  {"raw_residual_sum", nums(d.raw_residual_sum)},
                  {"adjusted_residual_sum", nums(d.adjusted_residual_sum)},
                  {"e_i", nums(fit.cr2.e_i)},
                  {"influence_i", nums(d.influence_i)},
                  {"y_i", nums(d.y_i)},
                  {"d_i", nums(d.d_i)},
                  {"delta_i", nums(d.delta_i)}});
  // Per image, each image names its cluster in the cluster column.
  const Rcpp::List image =
      named_list({{"cluster", ints(d.cluster)},
                  {"image_id", ints(d.image_id)},
                  {"n_ij", nums(d.n_ij)},
                  {"density_ij", nums(d.density_ij)},
                  {"l_ij", nums(d.l_ij)},
                  {"l_ij_group_share", nums(d.l_ij_group_share)},
                  {"raw_residual_sum_ij", nums(d.raw_residual_sum_ij)},
                  {"adjusted_residual_sum_ij", nums(d.adjusted_residual_sum_ij)},
                  {"e_ij", nums(d.e_ij)},
                  {"e_ij_share_within_patient", nums(d.e_ij_share_within_patient)},
                  {"influence_ij", nums(d.influence_ij)}});
  return named_list({{"beta", nums(fit.beta)},
                     {"v_hat", r_scalar(v_hat)},
                     {"df", r_scalar(df)},
                     {"patient", patient},
                     {"image", image}});
}

// Builds an owned std::vector<T> from any R vector, so the fits work on C++ copies rather than R's
// memory.
template <typename T, typename V>
std::vector<T> copy(const V& x) {
  return std::vector<T>(x.begin(), x.end());
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List fit_pair_poisson_cpp(Rcpp::IntegerVector cluster, Rcpp::IntegerVector image,
                                Rcpp::IntegerVector group, Rcpp::NumericVector counts,
                                Rcpp::NumericVector exposure, std::string estimator,
                                std::string variance, SEXP diagnostics) {
  // The diagnostics flag is read before the row checks, so a bad flag is reported first.
  const bool diag = raravuzi::flag(diagnostics, "diagnostics");
  // The temporary PairRows lives until the check returns. The Poisson call has exposure, no p0 and
  // no per-row trials, and its trials of 0 is unused.
  check_pair_rows({cluster, image, group, counts, &exposure, nullptr, nullptr, 0});
  return pair_fit_to_list(raravuzi::fit_pair_poisson(
      copy<int>(cluster), copy<int>(image), copy<int>(group), copy<double>(counts),
      copy<double>(exposure), estimator, variance, diag));
}

// [[Rcpp::export]]
Rcpp::List fit_pair_binomial_cpp(Rcpp::IntegerVector cluster, Rcpp::IntegerVector image,
                                 Rcpp::IntegerVector group, Rcpp::IntegerVector counts,
                                 int trials, Rcpp::NumericVector p0, std::string estimator,
                                 std::string variance) {
  // With one shared trials count, trials_per_row is null, so the shared value is checked as
  // nonnegative.
  check_pair_rows({cluster, image, group, counts, nullptr, &p0, nullptr, trials});
  return pair_fit_to_list(raravuzi::fit_pair_binomial(copy<int>(cluster), copy<int>(image),
                                                      copy<int>(group), copy<int>(counts),
                                                      trials, copy<double>(p0), estimator,
                                                      variance));
}

// [[Rcpp::export]]
Rcpp::List fit_pair_binomial_trials_cpp(Rcpp::IntegerVector cluster, Rcpp::IntegerVector image,
                                        Rcpp::IntegerVector group, Rcpp::IntegerVector counts,
                                        Rcpp::IntegerVector trials, Rcpp::NumericVector p0,
                                        std::string estimator, std::string variance) {
  // The shared trials of 0 is never read, because the per-row vector takes precedence in
  // check_pair_rows.
  check_pair_rows({cluster, image, group, counts, nullptr, &p0, &trials, 0});
  return pair_fit_to_list(raravuzi::fit_pair_binomial(copy<int>(cluster), copy<int>(image),
                                                      copy<int>(group), copy<int>(counts),
                                                      copy<int>(trials), copy<double>(p0),
                                                      estimator, variance));
}
