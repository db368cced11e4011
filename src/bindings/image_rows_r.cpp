// ImageRows to and from R. Rows come back from R as any list with the five
// named columns (a data frame from image_rows_frame serves).
#include "image_rows_r.h"

#include <stdexcept>
#include <string>

namespace raravuzi {

Rcpp::List image_rows_list(const ImageRows& rows) {
  return Rcpp::List::create(Rcpp::Named("img") = Rcpp::IntegerVector(rows.img.begin(), rows.img.end()),
                            Rcpp::Named("O") = Rcpp::NumericVector(rows.O.begin(), rows.O.end()),
                            Rcpp::Named("E") = Rcpp::NumericVector(rows.E.begin(), rows.E.end()),
                            Rcpp::Named("n") = Rcpp::NumericVector(rows.n.begin(), rows.n.end()),
                            Rcpp::Named("v") = Rcpp::NumericVector(rows.v.begin(), rows.v.end()));
}

Rcpp::List image_rows_frame(const ImageRows& rows) {
  Rcpp::List out = image_rows_list(rows);
  const int r = static_cast<int>(rows.O.size());
  if (r > 0)
    out.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -r);
  else
    out.attr("row.names") = Rcpp::IntegerVector(0);
  out.attr("class") = "data.frame";
  return out;
}

ImageRows image_rows_from_list(SEXP x) {
  Rcpp::List list(x);
  // Looked up in this order, so the first missing name is the one reported.
  const Rcpp::IntegerVector img = Rcpp::as<Rcpp::IntegerVector>(list["img"]);
  const Rcpp::NumericVector O = Rcpp::as<Rcpp::NumericVector>(list["O"]);
  const Rcpp::NumericVector E = Rcpp::as<Rcpp::NumericVector>(list["E"]);
  const Rcpp::NumericVector n = Rcpp::as<Rcpp::NumericVector>(list["n"]);
  const Rcpp::NumericVector v = Rcpp::as<Rcpp::NumericVector>(list["v"]);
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
