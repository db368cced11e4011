// R bindings of the distribution functions and of the rules that combine the
// tests of one pair over radii.
#include <Rcpp.h>

#include "../stats/distributions.h"

// [[Rcpp::export]]
Rcpp::NumericVector stats_pt_two_sided(Rcpp::NumericVector t, double df) {
  const R_xlen_t n = t.size();
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = raravuzi::pt_two_sided(t[i], df);
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector stats_norm_quantile(Rcpp::NumericVector p) {
  const R_xlen_t n = p.size();
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = raravuzi::norm_quantile(p[i]);
  return out;
}
