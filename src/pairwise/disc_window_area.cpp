// R routine of the disc areas: the area of a window of polygons inside the
// disc polygon around each point.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/r/r_calls.h"
#include "shared/size_checks.h"
#include "pairwise/core/disc_area.h"
#include "pairwise/pairwise_args.h"

using namespace raravuzi;

// [[Rcpp::export]]
Rcpp::NumericVector discWindowArea(Rcpp::NumericVector x, Rcpp::NumericVector y, double r,
                                   int nSegments, Rcpp::List window) {
  const R_xlen_t n = x.size();
  at_least(y.size(), n, "y");
  check_finite(x.begin(), n, "x");
  check_finite(y.begin(), n, "y");
  if (!std::isfinite(r)) refuse("r must be finite");
  std::vector<std::vector<talvo::Pt>> polygons;
  polygons.reserve(static_cast<std::size_t>(window.size()));
  for (R_xlen_t i = 0; i < window.size(); ++i) {
    const auto poly = raravuzi::as_r<Rcpp::List>(window[i]);
    const auto px = raravuzi::as_r<Rcpp::NumericVector>(poly["x"]);
    const auto py = raravuzi::as_r<Rcpp::NumericVector>(poly["y"]);
    const std::string name = "window[[" + std::to_string(i + 1) + "]]$";
    at_least(py.size(), px.size(), name + "y");
    check_finite(px.begin(), px.size(), name + "x");
    check_finite(py.begin(), px.size(), name + "y");
    std::vector<talvo::Pt> p(static_cast<std::size_t>(px.size()));
    for (R_xlen_t j = 0; j < px.size(); ++j) p[static_cast<std::size_t>(j)] = {px[j], py[j]};
    polygons.push_back(std::move(p));
  }
  auto out = raravuzi::r_vector<Rcpp::NumericVector>(n);
  const auto areas = [&] {
    talvo::discAreas(x.begin(), y.begin(), static_cast<std::uint64_t>(n), r, nSegments, polygons,
                     out.begin());
  };
  // A negative count keeps the vertex storage's own length error.
  if (nSegments < 0) {
    areas();
    return out;
  }
  // Per vertex: its offset, and room for it in the clipped copies of the
  // window.
  const std::size_t vertex_bytes = 3 * sizeof(talvo::Pt);
  raravuzi::allocating("nSegments", "a disc polygon", static_cast<std::uint64_t>(nSegments),
                       vertex_bytes, areas, "vertices");
  return out;
}
