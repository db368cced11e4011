// R binding of the random-labelling variances: a T x B matrix, image m's
// variances in column m.
#include <Rcpp.h>

#include "shared/size_checks.h"
#include "shared/r/checks.h"
#include "bindings/handle.h"
#include "bindings/shapes.h"
#include "shared/modes.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_self_variances(SEXP handle, SEXP knn, SEXP any, int K, int mode,
                                           int sample) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const bool use_knn = raravuzi::flag(knn, "knn");
  const bool use_any = raravuzi::flag(any, "any");
  raravuzi::check_shape_count(K);
  // The result holds n_types values per image. The saturating product keeps a huge count from
  // wrapping round before the allocation check sees it.
  const std::uint64_t count = raravuzi::saturating_product(
      static_cast<std::uint64_t>(d.n_images()), static_cast<std::uint64_t>(d.n_types));
  // Each value counts twice the size of a double, since the variances are held once in the core
  // and again in the R matrix.
  raravuzi::check_allocation("n_types", "a result", count, 2 * sizeof(double));
  return raravuzi::type_matrix(
      K, raravuzi::refusing_bad_alloc("n_types", "a result", count, [&] {
        return d.self_variances(use_knn, use_any, raravuzi::variance_mode(mode), sample);
      }));
}
