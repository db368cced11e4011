// R bindings of the distribution functions and of the rules that combine the
// tests of one pair over radii.
#include <Rcpp.h>

#include <vector>

#include "stats/distributions.h"
#include "stats/radius_combination.h"
#include "shared/r/r_calls.h"

namespace {

// One influence vector per radius: the matrix has a row per unit and a
// column per radius.
std::vector<std::vector<double>> influence_columns(const Rcpp::NumericMatrix& influence) {
  const int rows = influence.nrow();
  std::vector<std::vector<double>> cols(influence.ncol());
  for (int j = 0; j < influence.ncol(); ++j) {
    const Rcpp::NumericMatrix::ConstColumn col = influence.column(j);
    cols[j].assign(col.begin(), col.begin() + rows);
  }
  return cols;
}

using MaxTestRule = raravuzi::MaxTestResult (*)(const std::vector<std::vector<double>>&,
                                                const std::vector<double>&,
                                                const std::vector<double>&);

// best comes back 1-based for R.
Rcpp::List max_test(MaxTestRule rule, const Rcpp::NumericMatrix& influence,
                    const Rcpp::NumericVector& t, const Rcpp::NumericVector& df) {
  const raravuzi::MaxTestResult r =
      rule(influence_columns(influence), std::vector<double>(t.begin(), t.end()),
           std::vector<double>(df.begin(), df.end()));
  return raravuzi::named_list(
      {{"p", raravuzi::r_scalar(r.p)}, {"best", raravuzi::r_scalar(r.best + 1)}});
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector stats_pt_two_sided(Rcpp::NumericVector t, double df) {
  const R_xlen_t n = t.size();
  Rcpp::NumericVector out = raravuzi::r_vector<Rcpp::NumericVector>(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = raravuzi::pt_two_sided(t[i], df);
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector stats_norm_quantile(Rcpp::NumericVector p) {
  const R_xlen_t n = p.size();
  Rcpp::NumericVector out = raravuzi::r_vector<Rcpp::NumericVector>(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = raravuzi::norm_quantile(p[i]);
  return out;
}

// [[Rcpp::export]]
double stats_cauchy(Rcpp::NumericVector p) {
  return raravuzi::cauchy_combine(std::vector<double>(p.begin(), p.end()));
}

// [[Rcpp::export]]
Rcpp::List stats_max_t(Rcpp::NumericMatrix influence, Rcpp::NumericVector t,
                       Rcpp::NumericVector df) {
  return max_test(raravuzi::max_t, influence, t, df);
}

// [[Rcpp::export]]
Rcpp::List stats_davies(Rcpp::NumericMatrix influence, Rcpp::NumericVector t,
                        Rcpp::NumericVector df) {
  return max_test(raravuzi::davies_max, influence, t, df);
}
