// R bindings of the clustering factors: counts (B x T) and pair_counts
// (P x B) flattened row by row; the result as a T x B matrix.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shared/size_checks.h"
#include "stats/clustering.h"
#include "shared/r/checks.h"
#include "bindings/handle.h"
#include "shared/r/r_calls.h"
#include "bindings/row_checks.h"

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
  Rcpp::NumericMatrix out = raravuzi::r_matrix<Rcpp::NumericMatrix>(T, B);
  for (int t = 0; t < T; ++t)
    for (int m = 0; m < B; ++m) out(t, m) = f[static_cast<std::size_t>(t) * B + m];
  return out;
}

// The tables a factor holds at once, none of them held by R: the HAC sums of
// every REF type among `from` (T + 3 values per image, kept for all its
// pairs), the label factor's neighbour totals (T^2 per image) and the ratios
// of every pair in every image. Checked only on a call that the core accepts:
// a malformed one is refused there, by name, before anything is allocated.
template <class F>
auto sized_tables(const raravuzi::Dataset& d, const Rcpp::IntegerVector& from,
                  const Rcpp::IntegerVector& to, const Rcpp::NumericMatrix& counts,
                  bool with_totals, F&& f) -> decltype(f()) {
  using raravuzi::saturating_product;
  const int T = d.n_types, B = d.n_images();
  const auto valid = [T](int c) { return c >= 0 && c < T; };
  if (counts.nrow() != B || counts.ncol() != T || from.size() != to.size() ||
      !std::all_of(from.begin(), from.end(), valid) || !std::all_of(to.begin(), to.end(), valid))
    return f();
  // Distinct REF types, counted without a table of T flags: T is the
  // store's, not bounded by anything R holds.
  std::vector<int> ref;
  for (R_xlen_t k = 0; k < from.size(); ++k)
    if (from[k] != to[k]) ref.push_back(from[k]);
  std::sort(ref.begin(), ref.end());
  const std::uint64_t refs =
      static_cast<std::uint64_t>(std::unique(ref.begin(), ref.end()) - ref.begin());
  const std::uint64_t types = static_cast<std::uint64_t>(T), images = static_cast<std::uint64_t>(B);
  std::uint64_t tables = saturating_product(saturating_product(refs, images), types + 3);
  if (with_totals) {
    const std::uint64_t totals = saturating_product(saturating_product(types, types), images);
    tables = raravuzi::saturating_sum(tables, totals);
  }
  raravuzi::check_allocation("n_types", "neighbour tables", tables, sizeof(double));
  const std::uint64_t ratios = saturating_product(static_cast<std::uint64_t>(from.size()), images);
  raravuzi::check_allocation("from", "pair ratios", ratios, sizeof(double));
  return ratios > tables ? raravuzi::refusing_bad_alloc("from", "pair ratios", ratios, f)
                         : raravuzi::refusing_bad_alloc("n_types", "neighbour tables", tables, f);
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
  d.check_neighbour_relation(use_knn);
  const std::vector<double> f = sized_tables(d, from, to, counts, true, [&] {
    return raravuzi::label_clustering_factor(d, ints(from), ints(to), by_rows(counts), T, B,
                                             use_knn, bandwidth, use_any);
  });
  return factor_matrix(f, T, B);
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
  const std::vector<double> f = sized_tables(d, from, to, counts, false, [&] {
    return raravuzi::plexar_clustering_factor(d, ints(from), ints(to), by_rows(pair_counts),
                                              by_rows(counts), T, B, bandwidth);
  });
  return factor_matrix(f, T, B);
}
