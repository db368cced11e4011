// R bindings of the radius index and the per-image neighbour statistics:
// convert the handle, call the store, shape the doubles as R arrays.
#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "shared/size_checks.h"
#include "shared/r/checks.h"
#include "bindings/handle.h"
#include "shared/r/r_calls.h"
#include "bindings/shapes.h"
#include "shared/modes.h"

namespace {

using raravuzi::check_shape_count;
using raravuzi::pair_array;
using raravuzi::type_matrix;
using raravuzi::whole_images;

using PairQuery = std::vector<double> (raravuzi::Dataset::*)(bool) const;

// Values per image set (T^2 or T) times the images: a result that cannot be
// allocated (in the store and once more for R) is refused naming n_types.
std::uint64_t checked_result(const raravuzi::Dataset& d, std::uint64_t per_image,
                             std::size_t copies) {
  const std::uint64_t count =
      raravuzi::saturating_product(static_cast<std::uint64_t>(d.n_images()), per_image);
  raravuzi::check_allocation("n_types", "a result", count, copies * sizeof(double));
  return count;
}

std::uint64_t squared_types(const raravuzi::Dataset& d) {
  return raravuzi::saturating_product(static_cast<std::uint64_t>(d.n_types),
                                      static_cast<std::uint64_t>(d.n_types));
}

std::uint64_t largest_image(const raravuzi::Dataset& d) {
  int c = 0;
  for (int m = 0; m < d.n_images(); ++m)
    c = std::max(c, d.image_offsets[static_cast<std::size_t>(m) + 1] -
                        d.image_offsets[static_cast<std::size_t>(m)]);
  return static_cast<std::uint64_t>(c);
}

// Some queries count each cell's neighbours by type for one image at a time:
// T values per cell of the largest image, however small the result.
void check_type_counts(const raravuzi::Dataset& d, std::size_t bytes) {
  raravuzi::check_allocation(
      "n_types", "per-cell type counts",
      raravuzi::saturating_product(largest_image(d), static_cast<std::uint64_t>(d.n_types)), bytes);
}

// knn_in_degrees: on the k-NN lists the query keeps each cell's in-degree by
// type (64-bit counts).
Rcpp::NumericVector pair_query(SEXP handle, SEXP knn, int K, PairQuery query,
                               bool knn_in_degrees = false) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const bool use_knn = raravuzi::flag(knn, "knn");
  check_shape_count(K);
  const std::uint64_t count = checked_result(d, squared_types(d), 2);
  if (knn_in_degrees && use_knn) check_type_counts(d, sizeof(std::int64_t));
  const std::vector<double> v =
      raravuzi::refusing_bad_alloc("n_types", "a result", count, [&] { return (d.*query)(use_knn); });
  const std::size_t kk = static_cast<std::size_t>(K) * static_cast<std::size_t>(K);
  return pair_array(K, whole_images(v.size(), kk), v);
}

}  // namespace

// [[Rcpp::export]]
void dataset_build_radius_index(SEXP handle, double r) {
  raravuzi::dataset_from_handle(handle).build_radius_index(r);
}

// [[Rcpp::export]]
Rcpp::NumericVector dataset_pair_neighbour_totals(SEXP handle, SEXP knn, int K) {
  return pair_query(handle, knn, K, &raravuzi::Dataset::pair_neighbour_totals);
}

// [[Rcpp::export]]
Rcpp::NumericVector dataset_pair_neighbour_sq_totals(SEXP handle, SEXP knn, int K) {
  return pair_query(handle, knn, K, &raravuzi::Dataset::pair_neighbour_sq_totals, true);
}

// [[Rcpp::export]]
Rcpp::NumericVector dataset_pair_neighbour_out_sq_totals(SEXP handle, SEXP knn, int K) {
  return pair_query(handle, knn, K, &raravuzi::Dataset::pair_neighbour_out_sq_totals);
}

// [[Rcpp::export]]
Rcpp::NumericVector dataset_pair_neighbour_any_totals(SEXP handle, SEXP knn, int K) {
  return pair_query(handle, knn, K, &raravuzi::Dataset::pair_neighbour_any_totals);
}

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_self_any_expected(SEXP handle, SEXP knn, int K) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const bool use_knn = raravuzi::flag(knn, "knn");
  check_shape_count(K);
  const std::uint64_t count = checked_result(d, static_cast<std::uint64_t>(d.n_types), 2);
  check_type_counts(d, sizeof(double));
  return type_matrix(K, raravuzi::refusing_bad_alloc("n_types", "a result", count,
                                                     [&] { return d.self_any_expected(use_knn); }));
}

// [[Rcpp::export]]
Rcpp::List dataset_multi_radius_totals(SEXP handle, Rcpp::NumericVector radii, SEXP any, int K,
                                       int mode, int sample) {
  raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const std::vector<double> r(radii.begin(), radii.end());
  // The radii are refused first, K before the call, which rebuilds the radius
  // index.
  raravuzi::Dataset::check_radii(r);
  const bool use_any = raravuzi::flag(any, "any");
  const raravuzi::VarianceMode variance = raravuzi::variance_mode(mode);
  check_shape_count(K);
  const std::size_t kk = static_cast<std::size_t>(K) * static_cast<std::size_t>(K);
  const std::size_t per_type =
      static_cast<std::size_t>(d.n_images()) * static_cast<std::size_t>(d.n_types);
  const std::size_t G = whole_images(per_type * static_cast<std::size_t>(d.n_types), kk);
  if (static_cast<std::size_t>(K) * G != per_type)
    throw std::invalid_argument("K does not divide the result into whole images");

  // Per radius two T x T sets and a T set, or one and two, held twice.
  const std::uint64_t T = static_cast<std::uint64_t>(d.n_types);
  const std::uint64_t per_image = raravuzi::saturating_product(
      r.size(), raravuzi::saturating_product(squared_types(d), use_any ? 1 : 2) + (use_any ? 2 : 1) * T);
  const std::uint64_t count = checked_result(d, per_image, 2);
  // Each cell's neighbours by type, and its neighbour count within each radius.
  check_type_counts(d, sizeof(double));
  raravuzi::check_allocation("radii", "per-cell radius counts",
                             raravuzi::saturating_product(largest_image(d), r.size()), sizeof(int));
  const raravuzi::Dataset::MultiRadiusTotals res = raravuzi::refusing_bad_alloc(
      "n_types", "a result", count, [&] { return d.multi_radius_totals(r, use_any, variance, sample); });
  const std::size_t R = res.self_var.size();
  Rcpp::List out = raravuzi::r_vector<Rcpp::List>(static_cast<R_xlen_t>(R));
  for (std::size_t k = 0; k < R; ++k) {
    const R_xlen_t at = static_cast<R_xlen_t>(k);
    if (use_any) {
      out[at] = raravuzi::named_list({{"any", pair_array(K, G, res.any[k])},
                                      {"self_expected", type_matrix(K, G, res.self_expected[k])},
                                      {"self_var", type_matrix(K, G, res.self_var[k])}});
    } else {
      out[at] = raravuzi::named_list({{"totals", pair_array(K, G, res.totals[k])},
                                      {"sq", pair_array(K, G, res.sq[k])},
                                      {"self_var", type_matrix(K, G, res.self_var[k])}});
    }
  }
  return out;
}
