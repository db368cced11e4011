// ImageRows to and from R. Rows come back from R as any list with the five
// named columns (a data frame from image_rows_frame serves).
#include "bindings/image_rows_r.h"

#include <stdexcept>
#include <string>

#include "shared/r/r_calls.h"

namespace raravuzi {

Rcpp::List image_rows_list(const ImageRows& rows) {
  return named_list({{"img", r_vector<Rcpp::IntegerVector>(rows.img)},
                     {"O", r_vector<Rcpp::NumericVector>(rows.O)},
                     {"E", r_vector<Rcpp::NumericVector>(rows.E)},
                     {"n", r_vector<Rcpp::NumericVector>(rows.n)},
                     {"v", r_vector<Rcpp::NumericVector>(rows.v)}});
}

Rcpp::List image_rows_frame(const ImageRows& rows) {
  Rcpp::List out = image_rows_list(rows);
  const int r = static_cast<int>(rows.O.size());
  Rcpp::IntegerVector row_names = r_vector<Rcpp::IntegerVector>(r > 0 ? 2 : 0);
  if (r > 0) {
    row_names[0] = NA_INTEGER;
    row_names[1] = -r;
  }
  set_attr(out, "row.names", row_names);
  set_attr(out, "class", r_string("data.frame"));
  return out;
}

ImageRows image_rows_from_list(SEXP x) {
  Rcpp::List list(x);
  // Looked up in this order, so the first missing name is the one reported.
  const auto column = [&](const char* name) -> SEXP { return list[name]; };
  const Rcpp::IntegerVector img = as_r<Rcpp::IntegerVector>(column("img"));
  const Rcpp::NumericVector O = as_r<Rcpp::NumericVector>(column("O"));
  const Rcpp::NumericVector E = as_r<Rcpp::NumericVector>(column("E"));
  const Rcpp::NumericVector n = as_r<Rcpp::NumericVector>(column("n"));
  const Rcpp::NumericVector v = as_r<Rcpp::NumericVector>(column("v"));
  // Every test indexes the five columns by row, so a short column would be
  // read past its end.
  const R_xlen_t r = O.size();
  if (img.size() != r || E.size() != r || n.size() != r || v.size() != r)
    throw std::invalid_argument("image rows: the columns img, O, E, n and v differ in length");
  ImageRows rows;
  rows.img.assign(img.begin(), img.end());
  rows.O.assign(O.begin(), O.end());
  rows.E.assign(E.begin(), E.end());
  rows.n.assign(n.begin(), n.end());
  rows.v.assign(v.begin(), v.end());
  return rows;
}

}  // namespace raravuzi
