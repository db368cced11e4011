// R bindings of the clustering factors: counts (B x T) and pair_counts
// (P x B) flattened row by row; the result as a T x B matrix.
#include <Rcpp.h>

#include <vector>

#include "../stats/clustering.h"
#include "checks.h"
#include "handle.h"
#include "row_checks.h"

namespace {

std::vector<double> by_rows(const Rcpp::NumericMatrix& m) {
  const int r = m.nrow(), c = m.ncol();
  std::vector<double> out(static_cast<std::size_t>(r) * c);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) out[static_cast<std::size_t>(i) * c + j] = m(i, j);
  return out;
}

std::vector<int> ints(const Rcpp::IntegerVector& v) { return std::vector<int>(v.begin(), v.end()); }

// Factor of type t in image m at t * B + m becomes element [t, m].
Rcpp::NumericMatrix factor_matrix(const std::vector<double>& f, int T, int B) {
  Rcpp::NumericMatrix out(T, B);
  for (int t = 0; t < T; ++t)
    for (int m = 0; m < B; ++m) out(t, m) = f[static_cast<std::size_t>(t) * B + m];
  return out;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix stats_label_clustering(SEXP handle, Rcpp::IntegerVector from,
                                           Rcpp::IntegerVector to, Rcpp::NumericMatrix counts,
                                           SEXP knn, double bandwidth, SEXP any) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const bool use_knn = raravuzi::flag(knn, "knn");
  const bool use_any = raravuzi::flag(any, "any");
  const int B = counts.nrow(), T = counts.ncol();
  return factor_matrix(raravuzi::label_clustering_factor(d, ints(from), ints(to), by_rows(counts),
                                                         T, B, use_knn, bandwidth, use_any),
                       T, B);
}

// [[Rcpp::export]]
Rcpp::NumericMatrix stats_plexar_clustering(SEXP handle, Rcpp::IntegerVector from,
                                            Rcpp::IntegerVector to,
                                            Rcpp::NumericMatrix pair_counts,
                                            Rcpp::NumericMatrix counts, double bandwidth) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const int B = counts.nrow(), T = counts.ncol();
  // Flattened with B columns, so its shape is checked first.
  raravuzi::check_dims(pair_counts, static_cast<int>(from.size()), B, "pair_counts");
  return factor_matrix(raravuzi::plexar_clustering_factor(d, ints(from), ints(to),
                                                          by_rows(pair_counts), by_rows(counts),
                                                          T, B, bandwidth),
                       T, B);
}
