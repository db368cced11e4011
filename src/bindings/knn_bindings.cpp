// R bindings of the k-nearest-neighbour search: into a cell store, or straight
// from coordinates and image offsets.
#include <Rcpp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "index/knn.h"
#include "shared/size_checks.h"
#include "bindings/handle.h"
#include "shared/r/r_calls.h"
#include "shared/knn_sweep.h"

// [[Rcpp::export]]
void dataset_build_knn(SEXP handle, int k, int n_threads) {
  raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  raravuzi::check_knn_arguments(k, n_threads);
  const std::uint64_t entries = raravuzi::saturating_product(
      static_cast<std::uint64_t>(d.n_cells()), static_cast<std::uint64_t>(k));
  raravuzi::check_allocation("k", "an index", entries, sizeof(int));
  raravuzi::refusing_bad_alloc("k", "an index", entries, [&] { d.build_knn(k, n_threads); });
}

// [[Rcpp::export]]
Rcpp::IntegerVector knn_rows(Rcpp::NumericVector x, Rcpp::NumericVector y,
                             Rcpp::IntegerVector image_offsets, int k, int n_threads) {
  const R_xlen_t n = x.size();
  if (y.size() != n) throw std::invalid_argument("knn_rows: x and y differ in length");
  // Offsets outside 0 .. n would send the search outside the arrays, and
  // offsets that step back would let two workers write the same rows. Rows
  // that no image covers simply have no neighbours.
  const R_xlen_t B1 = image_offsets.size();
  bool inside = true;
  for (R_xlen_t m = 0; inside && m < B1; ++m)
    inside = image_offsets[m] >= 0 && image_offsets[m] <= n &&
             (m == 0 || image_offsets[m] >= image_offsets[m - 1]);
  if (!inside) throw std::invalid_argument("knn_rows: inconsistent image offsets");
  raravuzi::check_knn_arguments(k, n_threads);
  if (n > R_XLEN_T_MAX / k)
    throw std::invalid_argument("knn_rows: n * k is longer than an R vector can be");
  raravuzi::check_allocation("k", "an index", static_cast<std::uint64_t>(n) * k, sizeof(int));

  const std::vector<double> xs(x.begin(), x.end()), ys(y.begin(), y.end());
  const std::vector<int> offsets(image_offsets.begin(), image_offsets.end());
  // The workers write straight into the R vector: one n * k buffer, not two.
  const R_xlen_t ks = k;
  // Left unset: the fills below and the workers write every entry.
  auto lists = raravuzi::r_vector_unset<Rcpp::IntegerVector>(n * ks);
  const R_xlen_t covered_from = B1 > 0 ? offsets.front() : 0;
  const R_xlen_t covered_to = B1 > 0 ? offsets.back() : 0;
  std::fill(lists.begin(), lists.begin() + covered_from * ks, -1);
  std::fill(lists.begin() + covered_to * ks, lists.end(), -1);
  if (B1 >= 2)
    raravuzi::knn_indices_into(xs.data(), ys.data(), offsets.data(), offsets.size() - 1, k,
                               n_threads, lists.begin());
  return lists;
}
