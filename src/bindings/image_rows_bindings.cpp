// R bindings of the image-row builders: check the arrays against K and B
// (both read from counts, B x K), lay out counts and weights as the builders
// read them (a, b, self_var and keep are read in place) and return the rows
// as a data frame.
#include <Rcpp.h>

#include <vector>

#include "bindings/image_rows_r.h"
#include "shared/r/r_calls.h"
#include "bindings/row_checks.h"

namespace {

// The inputs shared by both builders, in the builders' layouts.
struct RowInputs {
  int K = 0, B = 0;
  std::vector<double> counts;    // m*K + t
  std::vector<double> weights;   // t*B + m, empty when not given
  const double* self_var = nullptr;  // m*K + t
  Rcpp::IntegerVector keep = raravuzi::r_vector<Rcpp::IntegerVector>(0);  // empty when not given
  const int* keep_codes() const { return keep.size() == 0 ? nullptr : keep.begin(); }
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
  if (!Rf_isNull(keep)) in.keep = raravuzi::as_r<Rcpp::IntegerVector>(keep);
  raravuzi::check_optional_length(in.keep.size(), B, "keep", "NULL");

  in.counts.resize(static_cast<std::size_t>(B * K));
  for (R_xlen_t m = 0; m < B; ++m)
    for (R_xlen_t t = 0; t < K; ++t) in.counts[m * K + t] = counts(m, t);
  if (weights.nrow() != 0) {
    in.weights.resize(static_cast<std::size_t>(K * B));
    for (R_xlen_t t = 0; t < K; ++t)
      for (R_xlen_t m = 0; m < B; ++m) in.weights[t * B + m] = weights(t, m);
  }
  if (self_var.size() != 0) in.self_var = self_var.begin();
  return in;
}

const double* weights_of(const RowInputs& in) {
  return in.weights.empty() ? nullptr : in.weights.data();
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
      a.begin(), b.begin(), in.counts.data(), in.K, in.B, from, to, weights_of(in), in.self_var,
      in.keep_codes()));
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
      a.begin(), b.begin(), in.counts.data(), in.K, in.B, from, to, excluded, weights_of(in),
      in.self_var, in.keep_codes()));
}
