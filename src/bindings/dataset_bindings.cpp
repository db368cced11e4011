// R bindings that create the cell store.
#include <Rcpp.h>

#include <memory>

#include "handle.h"

// [[Rcpp::export]]
SEXP dataset_create(Rcpp::NumericVector x, Rcpp::NumericVector y, Rcpp::IntegerVector type,
                    Rcpp::IntegerVector image_offsets, int n_types) {
  auto d = std::make_unique<raravuzi::Dataset>(
      std::vector<double>(x.begin(), x.end()), std::vector<double>(y.begin(), y.end()),
      std::vector<int>(type.begin(), type.end()),
      std::vector<int>(image_offsets.begin(), image_offsets.end()), n_types);
  return raravuzi::wrap_dataset(d.release());
}
