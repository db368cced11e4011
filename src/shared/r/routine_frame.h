// The frame of every routine (src/RcppExports.cpp, written by
// tools/compile-attributes.R): Rcpp's random-number scope around the
// conversion of the arguments, the binding and the wrapping of its result,
// and the hand-over of whatever ended the call to R.
//
// Everything that has a destructor lives in run_routine's body and is gone
// before R is given anything that may jump: the result is protected on R's
// own stack while the scope writes the generator's state back, a refusal is
// made into its condition under unwind protection and signalled afterwards,
// and a jump is resumed afterwards. The arguments are converted one statement
// at a time, from the last to the first, so the order in which a bad argument
// is reported does not depend on the compiler.
#pragma once

#include <Rcpp.h>

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "shared/r/r_calls.h"

namespace raravuzi {

template <class T>
using FrameArg = std::remove_cv_t<std::remove_reference_t<T>>;

namespace frame_detail {

template <class T>
struct is_rcpp_vector : std::false_type {};
template <int RT, template <class> class SP>
struct is_rcpp_vector<Rcpp::Vector<RT, SP>> : std::true_type {};
template <int RT, template <class> class SP>
struct is_rcpp_vector<Rcpp::Matrix<RT, SP>> : std::true_type {};

// How a routine's body ended. Trivially destructible, so that the frame can
// hand it to R by calls that may jump.
struct Ending {
  enum Kind { value, refused, jumped, interrupted, unknown };
  Kind kind;
  // The result or the refusal's condition, unprotected (only destructors run
  // between its making and the frame's PROTECT), or the jump's continuation.
  SEXP object;
};

// Rcpp's standard condition for an exception: message, call and C++ stack,
// classed by the exception's type, then "C++Error", "error", "condition".
// The call is NULL, as Rcpp's lookup of it finds from a routine; looking it
// up would evaluate R code while the exception is being handled.
inline SEXP condition_of(const std::exception& e) {
  const std::string type = ::demangle(typeid(e).name());  // Rcpp's demangler
  const char* message = e.what();
  return r_call([&] {
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, Rf_mkChar(type.c_str()));
    SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, classes);
    UNPROTECT(3);
    return cond;
  });
}

// Called while e is being handled: nothing may escape from here.
inline Ending refusal(const std::exception& e) noexcept {
  try {
    return {Ending::refused, condition_of(e)};
  } catch (Rcpp::LongjumpException& jump) {
    return {Ending::jumped, jump.token};
  } catch (...) {
    return {Ending::unknown, R_NilValue};
  }
}

template <class Body>
Ending attempt(Body& body) noexcept {
  try {
    return {Ending::value, body()};
  } catch (Rcpp::internal::InterruptedException&) {
    return {Ending::interrupted, R_NilValue};
  } catch (Rcpp::LongjumpException& jump) {
    return {Ending::jumped, jump.token};
  } catch (const std::exception& e) {
    return refusal(e);
  } catch (...) {
    return {Ending::unknown, R_NilValue};
  }
}

// Leaves the scope without writing the generator's state back: nothing here
// drew from it, and a write that fails must not stand in for the refusal or
// the jump that ends the call.
inline void leave_rng_scope_unwritten() {
  Rcpp::internal::beginSuspendRNGSynchronization();
  Rcpp::internal::exitRNGScope();
  Rcpp::internal::endSuspendRNGSynchronization();
}

}  // namespace frame_detail

// Runs a routine's body, which converts the arguments, calls the binding and
// returns its result as an R object.
template <class Body>
SEXP run_routine(Body&& body) {
  using frame_detail::Ending;
  Rcpp::internal::enterRNGScope();
  const Ending end = frame_detail::attempt(body);
  PROTECT(end.object);  // on R's stack, which a jump from here releases
  if (end.kind == Ending::value) {
    Rcpp::internal::exitRNGScope();
    UNPROTECT(1);
    return end.object;
  }
  frame_detail::leave_rng_scope_unwritten();
  switch (end.kind) {
    case Ending::refused:
      Rf_eval(PROTECT(Rf_lang2(loaded_r().stop, end.object)), R_BaseEnv);
      break;
    case Ending::jumped:
      if (end.object == loaded_r().unwind_token) R_ContinueUnwind(end.object);
      // A jump that Rcpp's own protection caught: its continuation was
      // preserved for this to release.
      Rcpp::internal::resumeJump(end.object);
      break;
    case Ending::interrupted:
      Rf_onintr();  // returns while R holds interrupts back
      UNPROTECT(1);
      return R_NilValue;
    default:
      break;
  }
  Rf_errorcall(R_NilValue, "%s", "c++ exception (unknown reason)");
}

// Rcpp's conversion of an argument to the binding's parameter type T, with
// R's coercion protected.
template <class T>
FrameArg<T> frame_arg(SEXP x) {
  using V = FrameArg<T>;
  if constexpr (std::is_same_v<V, SEXP>) {
    return x;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return as_scalar<V>(x);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return as_string(x);
  } else if constexpr (frame_detail::is_rcpp_vector<V>::value) {
    return as_r<V>(x);
  } else {
    static_assert(!sizeof(V), "give this parameter type a protected conversion here");
  }
}

// The binding's result as an R object; a scalar is allocated under protection.
template <class T>
SEXP frame_result(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return r_flag(value);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, int>) {
    return r_scalar(value);
  } else {
    static_assert(std::is_convertible_v<const T&, SEXP>,
                  "give this result type a protected wrap here");
    return static_cast<SEXP>(value);
  }
}

}  // namespace raravuzi
