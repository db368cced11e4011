// R bindings of the k-nearest-neighbour search: into a cell store, or straight
// from coordinates and image offsets.
#include <Rcpp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../index/knn.h"
#include "handle.h"

// [[Rcpp::export]]
void dataset_build_knn(SEXP handle, int k, int n_threads) {
  raravuzi::dataset_from_handle(handle).build_knn(k, n_threads);
}

// [[Rcpp::export]]
Rcpp::IntegerVector knn_rows(Rcpp::NumericVector x, Rcpp::NumericVector y,
                             Rcpp::IntegerVector image_offsets, int k, int n_threads) {
  const R_xlen_t n = x.size();
  if (y.size() != n) throw std::invalid_argument("knn_rows: x and y differ in length");
  // The search reads and writes every segment the offsets name, so they must
  // tile 0 .. n exactly.
  const R_xlen_t B1 = image_offsets.size();
  bool tiles = B1 > 0 && image_offsets[0] == 0 && image_offsets[B1 - 1] == n;
  for (R_xlen_t m = 1; tiles && m < B1; ++m) tiles = image_offsets[m] >= image_offsets[m - 1];
  if (!tiles) throw std::invalid_argument("knn_rows: inconsistent image offsets");
  raravuzi::check_knn_arguments(k, n_threads);
  // n fits in an int now (it is the last offset), so n * k fits in 64 bits.
  if (static_cast<std::int64_t>(n) * k > static_cast<std::int64_t>(R_XLEN_T_MAX))
    throw std::invalid_argument("knn_rows: n * k is longer than an R vector can be");

  const std::vector<double> xs(x.begin(), x.end()), ys(y.begin(), y.end());
  const std::vector<int> offsets(image_offsets.begin(), image_offsets.end());
  // The workers write straight into the R vector: one n * k buffer, not two.
  Rcpp::IntegerVector lists(Rcpp::no_init(static_cast<R_xlen_t>(n) * k));
  raravuzi::knn_indices_into(xs.data(), ys.data(), offsets.data(), offsets.size() - 1, k,
                             n_threads, lists.begin());
  return lists;
}
