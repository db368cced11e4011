// R bindings of the context, weighted and HAC sums: each query's per-image
// records as a numeric matrix, one column per image.
#include <Rcpp.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/size_checks.h"
#include "shared/r/checks.h"
#include "bindings/handle.h"
#include "bindings/shapes.h"
#include "shared/modes.h"

namespace {

std::vector<double> doubles(const Rcpp::NumericVector& v) {
  return std::vector<double>(v.begin(), v.end());
}

Rcpp::NumericMatrix records(std::size_t L, const std::vector<double>& v) {
  return raravuzi::type_matrix(static_cast<int>(L), v.size() / L, v);
}

raravuzi::PhiType phi_type_arg(int code) {
  if (!raravuzi::is_phi_type(code)) raravuzi::refuse("phi_type must be 0, 1 or 2");
  return static_cast<raravuzi::PhiType>(code);
}

// A store without its radius index says so before an unknown code is
// refused, as it does for every known one.
raravuzi::HacType hac_type_arg(const raravuzi::Dataset& d, int code) {
  if (!raravuzi::is_hac_type(code)) {
    d.check_hac_grid();
    raravuzi::refuse("hac_type must be a code in 0-7");
  }
  return static_cast<raravuzi::HacType>(code);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_plexar_sums(SEXP handle, int from, int to) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  return records(7, d.plexar_sums(from, to));
}

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_plexar_sums_weighted(SEXP handle, Rcpp::NumericVector ref_weights,
                                                 Rcpp::NumericVector target_weights,
                                                 SEXP same_type) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const bool same = raravuzi::flag(same_type, "same_type");
  return records(10, d.plexar_sums_weighted(doubles(ref_weights), doubles(target_weights), same));
}

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_weighted_phi_sums(SEXP handle, int from, int to, int phi_type,
                                              SEXP edge) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const bool use_edge = raravuzi::flag(edge, "edge");
  return records(3, d.weighted_phi_sums(from, to, phi_type_arg(phi_type), use_edge));
}

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_hac_phi_sums(SEXP handle, int from, int to, int hac_type,
                                         double bandwidth) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  return records(4, d.hac_phi_sums(from, to, hac_type_arg(d, hac_type), bandwidth));
}

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_hac_phi_sums_ref(SEXP handle, int ref, int hac_type, double bandwidth,
                                             int type_count) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const raravuzi::HacType hac = hac_type_arg(d, hac_type);
  // The query's build-order errors come first, then type_count and the sizes
  // it gives.
  d.check_hac_phi_sums_ref(ref, hac, bandwidth);
  if (type_count != d.n_types)
    raravuzi::refuse("type_count must be the number of cell types (" + std::to_string(d.n_types) +
                     "), not " + (type_count == NA_INTEGER ? std::string("NA") : std::to_string(type_count)));
  // Five sums per type while an image runs, and a record of T + 3 values per
  // image, in the core and again in R, whose length must fit an R dimension.
  const std::uint64_t T = static_cast<std::uint64_t>(type_count);
  raravuzi::check_allocation("type_count", "per-type sums", raravuzi::saturating_product(5, T),
                             sizeof(double));
  const std::uint64_t L = T + 3;
  const std::uint64_t count = raravuzi::saturating_product(L, static_cast<std::uint64_t>(d.n_images()));
  raravuzi::check_allocation("type_count", "a result", count, 2 * sizeof(double));
  if (L > INT_MAX) raravuzi::refuse_size("type_count", "a record", L);
  return raravuzi::refusing_bad_alloc("type_count", "a result", count, [&] {
    return records(static_cast<std::size_t>(L), d.hac_phi_sums_ref(ref, hac, bandwidth));
  });
}

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_weighted_excess_sums(SEXP handle, Rcpp::NumericVector ref_weights,
                                                 Rcpp::IntegerVector membership_start,
                                                 Rcpp::IntegerVector membership_group,
                                                 Rcpp::NumericVector membership_weight,
                                                 int n_groups, SEXP any) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const bool use_any = raravuzi::flag(any, "any");
  // 1-based codes from R; NA becomes -1, which the query refuses like any
  // other code outside the groups.
  std::vector<int> group(membership_group.begin(), membership_group.end());
  for (int& g : group) g = g == NA_INTEGER ? -1 : g - 1;
  // A record of 3 + 4 n_groups values per image, in the core and again in R,
  // whose length must also fit an R dimension. The query refuses a negative
  // n_groups itself.
  const std::uint64_t L = n_groups < 0 ? 0 : 3 + 4 * static_cast<std::uint64_t>(n_groups);
  const std::uint64_t count = raravuzi::saturating_product(L, static_cast<std::uint64_t>(d.n_images()));
  raravuzi::check_allocation("n_groups", "a result", count, 2 * sizeof(double));
  if (L > INT_MAX) raravuzi::refuse_size("n_groups", "a record", L);
  return raravuzi::refusing_bad_alloc("n_groups", "a result", count, [&] {
    const std::vector<double> sums = d.weighted_excess_sums(
        doubles(ref_weights), std::vector<int>(membership_start.begin(), membership_start.end()),
        group, doubles(membership_weight), n_groups, use_any);
    return records(static_cast<std::size_t>(L), sums);
  });
}
