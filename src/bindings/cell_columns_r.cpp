// Cell column views over R vectors: only the calling thread makes them, and
// the cores read through them without touching R.
#include "bindings/cell_columns_r.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "shared/r/r_calls.h"

namespace raravuzi {

namespace {

// The data of x, which R writes out on first access where x is ALTREP.
const void* data_of(SEXP x) {
  const void* data = nullptr;
  reading(x, [&] { data = DATAPTR_RO(x); });
  return data;
}

}  // namespace

Column column_from_sexp(SEXP x, R_xlen_t expected_length, const char* name) {
  if (Rf_xlength(x) != expected_length) Rcpp::stop(std::string(name) + ": wrong length");
  Column c;
  c.n = static_cast<std::uint64_t>(expected_length);
  switch (TYPEOF(x)) {
    case REALSXP:
      c.data = data_of(x);
      c.elem_type = 0;
      break;
    case INTSXP:
    case LGLSXP:
      c.data = data_of(x);
      c.elem_type = 3;
      c.na = NA_REAL;
      break;
    default:
      Rcpp::stop(std::string(name) + " must be numeric");
  }
  return c;
}

Codes codes_from_sexp(SEXP x, int base, const char* name) {
  if (TYPEOF(x) != INTSXP) Rcpp::stop(std::string(name) + ": expected integer codes");
  Codes codes;
  codes.column = column_from_sexp(x, Rf_xlength(x), name);
  codes.base = base;
  return codes;
}

const void* column_data_pointer(SEXP x) { return data_of(x); }

Rcpp::IntegerVector rows_to_r(const std::vector<std::int64_t>& rows) {
  // Left unset: every row is written below.
  auto out = r_vector_unset<Rcpp::IntegerVector>(static_cast<R_xlen_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t r = rows[i];
    if (r >= std::numeric_limits<int>::max())
      throw std::invalid_argument("row numbers beyond 2147483647 do not fit an integer vector");
    out[static_cast<R_xlen_t>(i)] = r < 0 ? NA_INTEGER : static_cast<int>(r + 1);
  }
  return out;
}

}  // namespace raravuzi
