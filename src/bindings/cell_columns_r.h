// Cell column views over R vectors, and the conversions that the cell-table
// routines share at the R boundary.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "index/cell_columns.h"

namespace raravuzi {

// A numeric view of a double, integer or logical vector of expected_length
// values (integer NA reads as R's NA); stops with "<name>: wrong length" or
// "<name> must be numeric".
Column column_from_sexp(SEXP x, R_xlen_t expected_length, const char* name);

// Integer codes (factor codes included) with the given base; stops with
// "<name>: expected integer codes".
Codes codes_from_sexp(SEXP x, int base, const char* name);

// The data of a logical, integer or double vector, else its string pointers.
const void* column_data_pointer(SEXP x);

// 0-based rows as 1-based R rows, a negative row becoming NA.
Rcpp::IntegerVector rows_to_r(const std::vector<std::int64_t>& rows);

}  // namespace raravuzi
