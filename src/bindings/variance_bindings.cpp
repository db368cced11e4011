// R binding of the random-labelling variances: a T x B matrix, image m's
// variances in column m.
#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "handle.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix dataset_self_variances(SEXP handle, bool knn, bool any, int K, int mode,
                                           int sample) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  // K only shapes the matrix; one that does not split the values into whole
  // images would leave the matrix holding fewer values than the result.
  if (K < 1) throw std::invalid_argument("K must be positive");
  const std::vector<double> v = d.self_variances(knn, any, mode, sample);
  const std::size_t rows = static_cast<std::size_t>(K);
  if (v.size() % rows != 0)
    throw std::invalid_argument("K does not divide the result into whole images");
  Rcpp::NumericMatrix out(K, static_cast<int>(v.size() / rows));
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}
