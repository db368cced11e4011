// R bindings of the image-row builders: check the arrays against K and B
// (both read from counts, B x K), lay them out as the builders read them and
// return the rows as a data frame.
#include <Rcpp.h>

#include <vector>

#include "image_rows_r.h"
#include "row_checks.h"

namespace {

// The inputs shared by both builders, in the builders' layouts.
struct RowInputs {
  int K = 0, B = 0;
  std::vector<double> counts;    // m*K + t
  std::vector<double> weights;   // t*B + m, empty when not given
  std::vector<double> self_var;  // m*K + t, empty when not given
  std::vector<int> keep;         // empty when not given
};

RowInputs row_inputs(const Rcpp::NumericVector& a, const Rcpp::NumericMatrix& counts, int from,
                     int to, const Rcpp::NumericMatrix& weights,
                     const Rcpp::NumericVector& self_var, SEXP keep) {
  RowInputs in;
  in.B = counts.nrow();
  in.K = counts.ncol();
  const R_xlen_t K = in.K, B = in.B;
  raravuzi::type_code(from, in.K, "from");
  raravuzi::type_code(to, in.K, "to");
  raravuzi::check_length(a.size(), B * K * K, "a");
  if (weights.nrow() != 0) raravuzi::check_dims(weights, in.K, in.B, "weights", "have 0 rows or ");
  raravuzi::check_optional_length(self_var.size(), B * K, "self_var", "empty");
  Rcpp::IntegerVector keep_codes;
  if (!Rf_isNull(keep)) keep_codes = Rcpp::as<Rcpp::IntegerVector>(keep);
  raravuzi::check_optional_length(keep_codes.size(), B, "keep", "NULL");

  in.counts.resize(static_cast<std::size_t>(B * K));
  for (R_xlen_t m = 0; m < B; ++m)
    for (R_xlen_t t = 0; t < K; ++t) in.counts[m * K + t] = counts(m, t);
  if (weights.nrow() != 0) {
    in.weights.resize(static_cast<std::size_t>(K * B));
    for (R_xlen_t t = 0; t < K; ++t)
      for (R_xlen_t m = 0; m < B; ++m) in.weights[t * B + m] = weights(t, m);
  }
  in.self_var.assign(self_var.begin(), self_var.end());
  in.keep.assign(keep_codes.begin(), keep_codes.end());
  return in;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List stats_allocation_image_rows(Rcpp::NumericVector a, Rcpp::NumericMatrix b,
                                       Rcpp::NumericMatrix counts, int from, int to,
                                       Rcpp::NumericMatrix weights, Rcpp::NumericVector self_var,
                                       SEXP keep) {
  const RowInputs in = row_inputs(a, counts, from, to, weights, self_var, keep);
  raravuzi::check_dims(b, in.K, in.B, "b");
  return raravuzi::image_rows_frame(raravuzi::allocation_image_rows(
      std::vector<double>(a.begin(), a.end()), std::vector<double>(b.begin(), b.end()), in.counts,
      in.K, in.B, from, to, in.weights, in.self_var, in.keep));
}

// [[Rcpp::export]]
Rcpp::List stats_excess_image_rows(Rcpp::NumericVector a, Rcpp::NumericVector b,
                                   Rcpp::NumericMatrix counts, int from, int to,
                                   SEXP self_excluded, Rcpp::NumericMatrix weights,
                                   Rcpp::NumericVector self_var, SEXP keep) {
  const bool excluded = raravuzi::flag(self_excluded, "self_excluded");
  const RowInputs in = row_inputs(a, counts, from, to, weights, self_var, keep);
  raravuzi::check_length(b.size(), static_cast<R_xlen_t>(in.B) * in.K * in.K, "b");
  return raravuzi::image_rows_frame(raravuzi::excess_image_rows(
      std::vector<double>(a.begin(), a.end()), std::vector<double>(b.begin(), b.end()), in.counts,
      in.K, in.B, from, to, excluded, in.weights, in.self_var, in.keep));
}
