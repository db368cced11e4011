// Checks of the R arguments around image rows: array sizes against K and B,
// type codes, and the unit and group codes of the tests. Each refuses, naming
// the argument, before a builder or test indexes with it.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/size_checks.h"
#include "shared/dense_codes.h"
#include "shared/r/checks.h"

namespace raravuzi {

// A type code in [0, K); NA is the int minimum, so it is refused too.
inline int type_code(int code, int K, const char* name) {
  if (code < 0 || code >= K)
    refuse(std::string(name) + " must be a type code in [0, " + std::to_string(K) + ")");
  return code;
}

inline std::string dims_text(R_xlen_t rows, R_xlen_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// other: the accepted alternative, e.g. "have 0 rows or ".
inline void check_dims(const Rcpp::NumericMatrix& m, int rows, int cols, const char* name,
                       const char* other = "") {
  if (m.nrow() != rows || m.ncol() != cols)
    refuse(std::string(name) + " must " + other + "be a " + dims_text(rows, cols) + " matrix, not " +
           dims_text(m.nrow(), m.ncol()));
}

// Empty means "not given"; anything else must have exactly want values.
inline void check_optional_length(R_xlen_t got, R_xlen_t want, const char* name,
                                  const char* empty_form) {
  if (got != 0 && got != want)
    refuse(std::string(name) + " must be " + empty_form + " or have " + std::to_string(want) +
           " values, not " + std::to_string(got));
}

// Unit codes index per-unit tables: NA and negative codes are refused.
inline void check_unit_codes(const Rcpp::IntegerVector& unit) {
  for (R_xlen_t i = 0; i < unit.size(); ++i)
    if (unit[i] < 0)
      refuse("unit has an NA or negative code at position " + std::to_string(i + 1));
}

// A negative group code leaves a row out, but NA is no code at all.
inline void check_group_codes(const Rcpp::IntegerVector& group) {
  for (R_xlen_t i = 0; i < group.size(); ++i)
    if (group[i] == NA_INTEGER) refuse("group has an NA code at position " + std::to_string(i + 1));
}

// The values of the dense covariance blocks that a design fit holds at once,
// one r x r block per unit of r rows: the sum of r^2 over the units. With
// keep, only the rows whose keep value is not negative count.
inline std::uint64_t unit_block_values(const int* unit, R_xlen_t n, const int* keep = nullptr) {
  std::vector<int> codes;
  codes.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i)
    if (keep == nullptr || keep[i] >= 0) codes.push_back(unit[i]);
  const DenseCodes dense = dense_codes(codes);
  std::vector<std::uint64_t> rows(dense.n, 0);
  for (int k : dense.index) ++rows[static_cast<std::size_t>(k)];
  std::uint64_t values = 0;
  for (std::uint64_t r : rows) values = saturating_sum(values, saturating_product(r, r));
  return values;
}

// The first `cols` columns of m, row by row: element (i, j) at i * cols + j.
inline std::vector<double> row_major(const Rcpp::NumericMatrix& m, int cols) {
  const int rows = m.nrow();
  std::vector<double> out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out[static_cast<std::size_t>(i) * cols + j] = m(i, j);
  return out;
}

}  // namespace raravuzi
