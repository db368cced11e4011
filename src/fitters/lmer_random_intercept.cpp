// The routine of the random-intercept REML fit: checks the lengths of the R
// arguments, forms the per-group sums and shapes the fit into a named list.
#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bindings/checks.h"
#include "index/size_checks.h"
#include "fitters/core/lmer_reml.h"

namespace {

// A p x p row-major matrix as an R matrix without dimnames.
Rcpp::NumericMatrix r_matrix(const std::vector<double>& a, int p) {
  Rcpp::NumericMatrix m(p, p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) m(i, j) = a[static_cast<std::size_t>(i) * p + j];
  return m;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List lmerRandomIntercept(Rcpp::NumericMatrix design, Rcpp::NumericVector response,
                               Rcpp::NumericVector weights, Rcpp::IntegerVector group,
                               int n_groups) {
  const int n = design.nrow();
  const int p = design.ncol();
  raravuzi::check_length(response.size(), n, "response");
  raravuzi::check_length(weights.size(), n, "weights");
  raravuzi::check_length(group.size(), n, "group");
  raravuzi::nonnegative_count(n_groups, "n_groups");
  // Per group: the sum of weights, of weighted responses and of each
  // weighted design column.
  const std::uint64_t sums = raravuzi::saturating_product(static_cast<std::uint64_t>(n_groups),
                                                          2 + static_cast<std::uint64_t>(p));
  const raravuzi::LmerWorkspace ws = raravuzi::allocating("n_groups", "per-group sums", sums, sizeof(double), [&] {
    return raravuzi::lmer_workspace(design.begin(), n, p, response.begin(), weights.begin(),
                                    group.begin(), n_groups);
  });
  const raravuzi::LmerFit fit = raravuzi::lmer_fit(ws);
  if (!fit.ok) return Rcpp::List::create(Rcpp::Named("ok") = false);
  // Column-major (theta, sigma) x (theta, sigma).
  Rcpp::NumericMatrix hessian(2, 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) hessian(i, j) = fit.hessian[2 * i + j];
  return Rcpp::List::create(
      Rcpp::Named("ok") = true, Rcpp::Named("beta") = Rcpp::NumericVector(fit.beta.begin(), fit.beta.end()),
      Rcpp::Named("theta") = fit.theta, Rcpp::Named("sigma") = fit.sigma,
      Rcpp::Named("vcov") = r_matrix(fit.vcov, p), Rcpp::Named("hessian") = hessian,
      Rcpp::Named("dvcov_theta") = r_matrix(fit.dvcov_theta, p),
      Rcpp::Named("dvcov_sigma") = r_matrix(fit.dvcov_sigma, p));
}
