// R binding of the random-labelling variances: a T x B matrix, image m's
// variances in column m.
#include <Rcpp.h>

#include "handle.h"
#include "shapes.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_self_variances(SEXP handle, bool knn, bool any, int K, int mode,
                                           int sample) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  raravuzi::check_shape_count(K);
  return raravuzi::type_matrix(K, d.self_variances(knn, any, mode, sample));
}
