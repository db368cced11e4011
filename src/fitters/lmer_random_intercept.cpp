// The routine of the random-intercept REML fit: checks the lengths of the R
// arguments, forms the per-group sums and shapes the fit into a named list.
#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/r/checks.h"
#include "shared/r/r_calls.h"
#include "shared/size_checks.h"
#include "fitters/core/lmer_reml.h"

namespace {

// A p x p row-major matrix as an R matrix without dimnames.
Rcpp::NumericMatrix square_matrix(const std::vector<double>& a, int p) {
  auto m = raravuzi::r_matrix<Rcpp::NumericMatrix>(p, p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) m(i, j) = a[static_cast<std::size_t>(i) * p + j];
  return m;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List lmerRandomIntercept(Rcpp::NumericMatrix design, Rcpp::NumericVector response,
                               Rcpp::NumericVector weights, Rcpp::IntegerVector group,
                               int n_groups) {
  using raravuzi::named_list;
  using raravuzi::r_flag;
  using raravuzi::r_scalar;
  const int n = design.nrow();
  const int p = design.ncol();
  raravuzi::check_length(response.size(), n, "response");
  raravuzi::check_length(weights.size(), n, "weights");
  raravuzi::check_length(group.size(), n, "group");
  raravuzi::nonnegative_count(n_groups, "n_groups");
  // Per group: the sum of weights and the weighted means of the response and
  // of each design column, held about 4 times over at once (beside a reference
  // row, the centred means and their copy on the basis).
  const std::uint64_t sums = raravuzi::saturating_product(static_cast<std::uint64_t>(n_groups),
                                                          2 + static_cast<std::uint64_t>(p));
  const raravuzi::AllocationNeed group_sums{"n_groups", "per-group sums", sums,
                                            4 * sizeof(double)};
  raravuzi::check_allocation(group_sums);
  // X'WX, which a design of fewer rows than columns does not bound; a fit
  // (only with more rows than columns) holds up to 12 such matrices at once.
  const raravuzi::AllocationNeed cross{
      "design", "a cross-product matrix",
      raravuzi::saturating_product(static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p)),
      (n > p ? 12 : 1) * sizeof(double)};
  raravuzi::check_allocation(cross);
  const raravuzi::LmerWorkspace ws = raravuzi::refusing_bad_alloc_of_larger(cross, group_sums, [&] {
    return raravuzi::lmer_workspace(design.begin(), n, p, response.begin(), weights.begin(),
                                    group.begin(), n_groups);
  });
  const raravuzi::LmerFit fit =
      raravuzi::refusing_bad_alloc(cross, [&] { return raravuzi::lmer_fit(ws); });
  if (!fit.ok) return named_list({{"ok", r_flag(false)}});
  // Column-major (theta, sigma) x (theta, sigma).
  auto hessian = raravuzi::r_matrix<Rcpp::NumericMatrix>(2, 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) hessian(i, j) = fit.hessian[2 * i + j];
  return named_list({{"ok", r_flag(true)},
                     {"beta", raravuzi::r_vector<Rcpp::NumericVector>(fit.beta)},
                     {"theta", r_scalar(fit.theta)},
                     {"sigma", r_scalar(fit.sigma)},
                     {"vcov", square_matrix(fit.vcov, p)},
                     {"hessian", hessian},
                     {"dvcov_theta", square_matrix(fit.dvcov_theta, p)},
                     {"dvcov_sigma", square_matrix(fit.dvcov_sigma, p)}});
}
