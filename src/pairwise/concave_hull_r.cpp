// concaveHullR: the concave hull of coordinates rounded to 4 decimals, as a
// closed ring in a two-column matrix.
#include <Rcpp.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "shared/r/r_calls.h"
#include "pairwise/core/concave_hull.h"
#include "pairwise/core/hull_numbers.h"

namespace concave {

// The hull of the coordinates as the reference sees them after printing: x
// and y with at most 4 decimals, the two parameters with 15 digits.
Ring concave_hull_r(std::vector<double> x, std::vector<double> y, double concavity,
                    double length_threshold) {
  if (x.size() != y.size()) throw std::invalid_argument("concave_hull: x and y differ in length");
  for (double& v : x) v = detail::round4(v);
  for (double& v : y) v = detail::round4(v);
  return concave_hull(x, y, detail::reprint_g(concavity, 15), detail::reprint_g(length_threshold, 15));
}

}  // namespace concave

// [[Rcpp::export]]
Rcpp::NumericMatrix concaveHullR(Rcpp::NumericVector x, Rcpp::NumericVector y, double concavity,
                                 double lengthThreshold) {
  std::vector<double> xs(x.begin(), x.end()), ys(y.begin(), y.end());
  const concave::Ring ring =
      concave::concave_hull_r(std::move(xs), std::move(ys), concavity, lengthThreshold);
  const R_xlen_t m = static_cast<R_xlen_t>(ring.size());
  auto out = raravuzi::r_matrix<Rcpp::NumericMatrix>(static_cast<int>(m), 2);
  for (R_xlen_t i = 0; i < m; ++i) {
    out(i, 0) = ring[i][0];
    out(i, 1) = ring[i][1];
  }
  return out;
}
