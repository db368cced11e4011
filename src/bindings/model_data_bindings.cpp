// R bindings of the per-cell regression rows: each query's columns as a named
// list, integer columns as integer vectors, rows and images 0-based.
#include <Rcpp.h>

#include <vector>

#include "index/model_data.h"
#include "shared/r/checks.h"
#include "bindings/handle.h"
#include "shared/r/r_calls.h"

namespace {

// Copies a core int vector into an R integer vector of the same length.
Rcpp::IntegerVector ints(const std::vector<int>& v) {
  return raravuzi::r_vector<Rcpp::IntegerVector>(v);
}
Rcpp::NumericVector reals(const std::vector<double>& v) {
  return raravuzi::r_vector<Rcpp::NumericVector>(v);
}

// Shared layout of the count models: the caller names the offset column, and row carries the
// core's cell indices.
Rcpp::List model_list(const raravuzi::ModelData& r, const char* offset_name) {
  return raravuzi::named_list({{"row", ints(r.cell)},
                               {"image", ints(r.image)},
                               {"n", ints(r.count)},
                               {offset_name, reals(r.offset)}});
}

// n holds the weighted counts as reals and n_raw the unweighted integer counts, so code that reads
// n as integers sees doubles here.
Rcpp::List inhom_list(const raravuzi::InhomModelData& r) {
  return raravuzi::named_list({{"row", ints(r.cell)},
                               {"image", ints(r.image)},
                               {"n", reals(r.weighted)},
                               {"n_raw", ints(r.count)},
                               {"weight", reals(r.weight)},
                               {"density", reals(r.offset)}});
}

// Copies areas for the core; its length is not checked here.
std::vector<double> doubles(const Rcpp::NumericVector& v) {
  return std::vector<double>(v.begin(), v.end());
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List dataset_poisson_model_data(SEXP handle, Rcpp::NumericVector areas, int from, int to) {
  // The handle is checked as a tagged cell store before the core sees from, to or areas.
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  return model_list(d.poisson_model_data(doubles(areas), from, to), "density");
}

// [[Rcpp::export]]
Rcpp::List dataset_rl_model_data(SEXP handle, int from, int to) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  return model_list(d.rl_model_data(from, to), "density");
}

// [[Rcpp::export]]
Rcpp::List dataset_binomial_model_data(SEXP handle, int from, int to) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  // The same list shape as the Poisson rows, with the offset named p0 instead of density.
  return model_list(d.binomial_model_data(from, to), "p0");
}

// [[Rcpp::export]]
Rcpp::List dataset_inhom_model_data(SEXP handle, Rcpp::NumericVector areas, int from, int to,
                                    SEXP edge) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  // edge must read as one flag before the rows are built.
  const bool use_edge = raravuzi::flag(edge, "edge");
  return inhom_list(d.inhom_model_data(doubles(areas), from, to, use_edge));
}

// [[Rcpp::export]]
Rcpp::List dataset_plexar_model_data(SEXP handle, int from, int to) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  // Returns the same six columns as the inhomogeneous rows.
  return inhom_list(d.plexar_model_data(from, to));
}

// [[Rcpp::export]]
Rcpp::List dataset_plexar_binomial_model_data(SEXP handle, int from, int to) {
  const raravuzi::Dataset& d = raravuzi::dataset_from_handle(handle);
  // The binomial rows add trials, an integer column next to the counts, and carry p0 as the
  // offset; the list is built here since no other query shares this shape.
  const raravuzi::BinomialTrialsModelData r = d.plexar_binomial_model_data(from, to);
  return raravuzi::named_list({{"row", ints(r.cell)},
                               {"image", ints(r.image)},
                               {"n", ints(r.count)},
                               {"trials", ints(r.trials)},
                               {"p0", reals(r.p0)}});
}
