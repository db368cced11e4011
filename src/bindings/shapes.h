// R shapes of per-image results. K only shapes a result, but a K that does not
// split it into whole images would make R refuse the dims or a matrix hold
// fewer values than we copy, so both are refused.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "shared/r/r_calls.h"

namespace raravuzi {

inline void check_shape_count(int K) {
  if (K < 1) throw std::invalid_argument("K must be positive");
}

inline std::size_t whole_images(std::size_t length, std::size_t per_image) {
  if (length % per_image != 0)
    throw std::invalid_argument("K does not divide the result into whole images");
  return length / per_image;
}

// K x K x G array of per-image T x T blocks.
inline Rcpp::NumericVector pair_array(int K, std::size_t G, const std::vector<double>& v) {
  const std::size_t kk = static_cast<std::size_t>(K) * static_cast<std::size_t>(K);
  if (v.size() != kk * G)
    throw std::invalid_argument("K does not divide the result into whole images");
  Rcpp::NumericVector out = r_vector<Rcpp::NumericVector>(v);
  set_dim(out, {K, K, static_cast<int>(G)});
  return out;
}

// K x G matrix of per-image type values, image m in column m.
inline Rcpp::NumericMatrix type_matrix(int K, std::size_t G, const std::vector<double>& v) {
  if (v.size() != static_cast<std::size_t>(K) * G)
    throw std::invalid_argument("K does not divide the result into whole images");
  Rcpp::NumericVector out = r_vector<Rcpp::NumericVector>(v);
  set_dim(out, {K, static_cast<int>(G)});
  return Rcpp::NumericMatrix(static_cast<SEXP>(out));
}

// K x (|v| / K) matrix, refused when K does not divide |v|.
inline Rcpp::NumericMatrix type_matrix(int K, const std::vector<double>& v) {
  check_shape_count(K);
  return type_matrix(K, whole_images(v.size(), static_cast<std::size_t>(K)), v);
}

}  // namespace raravuzi
