// R bindings of the image windows, the inverse-intensity weights and the
// context type set: window names from R, then the store's builders.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "shared/r/checks.h"
#include "bindings/handle.h"
#include "shared/r/r_calls.h"

namespace {

// The shape an R window name stands for; exact, case included.
raravuzi::Window parse_window(const std::string& name) {
  if (name == "convex") return raravuzi::Window::convex;
  if (name == "rectangle") return raravuzi::Window::rectangle;
  Rcpp::stop("window must be 'convex' or 'rectangle'");
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector dataset_image_areas(SEXP handle, std::string window) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const std::vector<double> a = d.image_areas(parse_window(window));
  return raravuzi::r_vector<Rcpp::NumericVector>(a);
}

// [[Rcpp::export]]
void dataset_build_intensity(SEXP handle, double sigma, double min_lambda, std::string window) {
  raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  d.build_intensity(sigma, min_lambda, parse_window(window));
}

// [[Rcpp::export]]
void dataset_build_context(SEXP handle, Rcpp::IntegerVector types, std::string window, SEXP edge) {
  raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  const raravuzi::Window shape = parse_window(window);
  const bool use_edge = raravuzi::flag(edge, "edge");
  d.build_context(std::vector<int>(types.begin(), types.end()), shape, use_edge);
}
