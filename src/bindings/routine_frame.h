// Argument conversion and result wrapping of the generated routine frames
// (src/RcppExports.cpp, written by tools/compile-attributes.R).
//
// The frames convert their arguments one statement at a time, from the last
// to the first, so the order in which a bad argument is reported does not
// depend on the compiler's order of evaluating call arguments. R's coercion
// inside a conversion runs under unwind protection: a warning that the caller
// catches, or a failed allocation, leaves nothing preserved and the RNG scope
// closed.
#pragma once

#include <Rcpp.h>

#include <string>
#include <type_traits>

#include "r_calls.h"

namespace talvoR_frame {

template <class T>
struct is_rcpp_vector : std::false_type {};
template <int RT, template <class> class SP>
struct is_rcpp_vector<Rcpp::Vector<RT, SP>> : std::true_type {};
template <int RT, template <class> class SP>
struct is_rcpp_vector<Rcpp::Matrix<RT, SP>> : std::true_type {};

template <class T>
using Value = std::remove_cv_t<std::remove_reference_t<T>>;

// Rcpp's conversion of an argument to the binding's parameter type T.
template <class T>
Value<T> convert(SEXP x) {
  using V = Value<T>;
  if constexpr (std::is_same_v<V, SEXP>) {
    return x;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return raravuzi::as_scalar<V>(x);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return Rcpp::as<V>(x);  // refuses anything but one string; never coerces
  } else if constexpr (is_rcpp_vector<V>::value) {
    return raravuzi::as_r<V>(x);
  } else {
    static_assert(!sizeof(V), "give this parameter type a protected conversion here");
  }
}

// The binding's result as an R object; a scalar is allocated under protection.
template <class T>
SEXP result(const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return raravuzi::r_call([&] { return Rcpp::wrap(value); });
  } else {
    static_assert(std::is_convertible_v<const T&, SEXP>,
                  "give this result type a protected wrap here");
    return static_cast<SEXP>(value);
  }
}

}  // namespace talvoR_frame
