// R bindings of the image rows from the REF-weighted and context sums: check
// every array against B, K and n_groups, lay them out as the builders read
// them and return the rows as a data frame.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "stats/context_rows.h"
#include "bindings/image_rows_r.h"
#include "shared/r/r_calls.h"
#include "bindings/row_checks.h"

namespace {

// Copies in R's column-major storage order, so column m (image m) stays contiguous.
std::vector<double> in_storage_order(const Rcpp::NumericMatrix& m) {
  return std::vector<double>(m.begin(), m.end());
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List stats_weighted_image_rows(Rcpp::NumericMatrix sums, int n_groups, int group,
                                     SEXP bounded, SEXP keep) {
  const bool bound = raravuzi::flag(bounded, "bounded");
  raravuzi::nonnegative_count(n_groups, "n_groups");
  const int B = sums.ncol();
  // Computed in long long so a large n_groups cannot overflow int; for example, n_groups = 2 needs
  // 11 rows.
  const long long rows = 3 + 4LL * n_groups;
  if (sums.nrow() != rows)
    raravuzi::refuse("sums must have 3 + 4 * n_groups = " + std::to_string(rows) + " rows, not " +
                     std::to_string(sums.nrow()));
  // group is a 0-based code.
  if (group < 0 || group >= n_groups)
    raravuzi::refuse("group must be a group code in [0, " + std::to_string(n_groups) + ")");
  // NULL keep becomes an empty vector, which reaches the builder as nullptr.
  const Rcpp::IntegerVector codes = Rf_isNull(keep) ? raravuzi::r_vector<Rcpp::IntegerVector>(0)
                                                    : raravuzi::as_r<Rcpp::IntegerVector>(keep);
  // keep must be empty or hold one code per image.
  raravuzi::check_optional_length(codes.size(), B, "keep", "NULL");
  return raravuzi::image_rows_frame(raravuzi::weighted_image_rows(
      sums.begin(), B, n_groups, group, bound, codes.size() == 0 ? nullptr : codes.begin()));
}

// [[Rcpp::export]]
Rcpp::List stats_plexar_image_rows(Rcpp::NumericMatrix sums, Rcpp::NumericMatrix counts, int from,
                                   int to, Rcpp::NumericMatrix weights) {
  // counts is B x K, images by types.
  const int B = counts.nrow(), K = counts.ncol();
  raravuzi::check_dims(sums, 7, B, "sums");
  raravuzi::type_code(from, K, "from");
  raravuzi::type_code(to, K, "to");
  // weights is optional; when it has rows it must be K x B.
  if (weights.nrow() != 0) raravuzi::check_dims(weights, K, B, "weights", "have 0 rows or ");
  // Counts are laid out image by image, at m*K + t.
  std::vector<double> flat(static_cast<std::size_t>(B) * K);
  for (int m = 0; m < B; ++m)
    for (int t = 0; t < K; ++t) flat[static_cast<std::size_t>(m) * K + t] = counts(m, t);
  std::vector<double> w;  // t * B + m
  if (weights.nrow() != 0) {
    w.resize(static_cast<std::size_t>(K) * B);
    for (int t = 0; t < K; ++t)
      for (int m = 0; m < B; ++m) w[static_cast<std::size_t>(t) * B + m] = weights(t, m);
  }
  return raravuzi::image_rows_frame(
      raravuzi::plexar_image_rows(in_storage_order(sums), flat, K, B, from, to, w));
}

// [[Rcpp::export]]
Rcpp::List stats_plexar_image_rows_weighted(Rcpp::NumericMatrix sums) {
  // Only the row count is constrained: 10 rows, any number of images.
  raravuzi::check_dims(sums, 10, sums.ncol(), "sums");
  return raravuzi::image_rows_frame(
      raravuzi::plexar_image_rows_weighted(in_storage_order(sums), sums.ncol()));
}
