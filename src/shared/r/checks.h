// Checks of R arguments that every binding shares: a flag, code, length or
// count from R is refused here, naming the argument, before a core indexes
// with it. Routine-specific messages stay in the bindings that need them.
#pragma once

#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "shared/r/r_calls.h"

namespace raravuzi {

[[noreturn]] inline void refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

// A scalar TRUE/FALSE. Rcpp's bool conversion reads NA as TRUE, so every flag
// arrives as SEXP and passes through here instead.
inline bool flag(SEXP x, const char* name) {
  if (Rf_xlength(x) == 1) {
    const int type = TYPEOF(x);
    int v = NA_INTEGER;  // a logical or integer value; NA for NA or NaN
    reading(x, [&] {
      if (type == LGLSXP) {
        v = LOGICAL_ELT(x, 0);
      } else if (type == INTSXP) {
        v = INTEGER_ELT(x, 0);
      } else if (type == REALSXP) {
        const double d = REAL_ELT(x, 0);
        v = std::isnan(d) ? NA_INTEGER : d != 0;
      }
    });
    if (v != NA_INTEGER) return v != 0;
  }
  refuse(std::string(name) + " must be TRUE or FALSE");
}

// An integer scalar that is not NA.
inline int count_arg(int value, const char* name) {
  if (value == NA_INTEGER) refuse(std::string(name) + " must not be NA");
  return value;
}

// An integer scalar that is neither NA nor negative.
inline int nonnegative_count(int value, const char* name) {
  if (value == NA_INTEGER || value < 0)
    refuse(std::string(name) + " must be a non-negative integer");
  return value;
}

inline void check_length(R_xlen_t got, R_xlen_t want, const char* name) {
  if (got != want)
    refuse(std::string(name) + " must have " + std::to_string(want) + " values, not " +
           std::to_string(got));
}

// Codes in [0, limit): NA (the int minimum) is below 0, so it is refused too.
inline void check_codes(const int* codes, R_xlen_t n, int limit, const char* name) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (codes[i] < 0 || codes[i] >= limit)
      refuse(std::string(name) + " has a code outside [0, " + std::to_string(limit) +
             ") at position " + std::to_string(i + 1));
}

}  // namespace raravuzi
