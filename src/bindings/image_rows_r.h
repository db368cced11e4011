// ImageRows to and from R, shared by every binding that takes or returns rows.
#pragma once

#include <Rcpp.h>

#include "stats/image_rows.h"

namespace raravuzi {

// list(img, O, E, n, v); img stays 0-based.
Rcpp::List image_rows_list(const ImageRows& rows);

// The same list as a data.frame (compact row names).
Rcpp::List image_rows_frame(const ImageRows& rows);

// Any list with elements img, O, E, n, v (extra elements ignored).
ImageRows image_rows_from_list(SEXP x);

}  // namespace raravuzi
