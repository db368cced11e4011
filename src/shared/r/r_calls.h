// R calls that can jump: an allocation that fails, a coercion whose warning a
// caller catches (tryCatch(warning = ), options(warn = 2)), an evaluation.
// R jumps by longjmp, which would skip the destructors of every C++ object
// alive above the call. Each call here runs under R's unwind protection
// instead: the jump climbs the C++ frames as an exception, their destructors
// run, and the routine's frame resumes R's jump unchanged.
//
// The objects come back as Rcpp objects, so that they stay protected while
// the next one is made. That takes Rcpp's own limit with it: an Rcpp object
// keeps one cons cell to stay preserved, and where R's cons cells run out at
// that moment, R jumps past whatever the routine had made before.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace raravuzi {

// What the protected calls and the routine frames need once, made when the
// library is loaded (talvoR_load): made on first use, a failed allocation
// would leave a half-made static behind for every later call.
struct LoadedR {
  SEXP unwind_token = nullptr;  // the continuation of every protected call
  SEXP dataset_tag = nullptr;   // marks the handles of cell stores
  SEXP stop = nullptr;          // R's stop, which signals a refusal
};
const LoadedR& loaded_r();

namespace r_detail {

template <class V>
struct rtype_of;
template <int RT, template <class> class SP>
struct rtype_of<Rcpp::Vector<RT, SP>> : std::integral_constant<int, RT> {};
template <int RT, template <class> class SP>
struct rtype_of<Rcpp::Matrix<RT, SP>> : std::integral_constant<int, RT> {};

inline bool atomic_number_type(int t) {
  return t == LGLSXP || t == INTSXP || t == REALSXP || t == CPLXSXP || t == RAWSXP;
}

template <class F>
SEXP call_body(void* f) {
  return (*static_cast<F*>(f))();
}

inline void jump_back(void* where, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(where), 1);
}

}  // namespace r_detail

// One R call. f must hold nothing with a destructor while R may jump: the jump
// leaves f's own frame by longjmp before it becomes an exception. Nothing is
// allocated before the protection stands: the continuation is the one made at
// load, which R rewrites on every jump; the jump it holds is resumed by the
// routine's frame before any other call can use it.
template <class F>
SEXP r_call(F&& f) {
  using Body = std::remove_reference_t<F>;
  const SEXP token = loaded_r().unwind_token;
  std::jmp_buf where;
  if (setjmp(where)) throw Rcpp::LongjumpException(token);
  void* body = const_cast<void*>(static_cast<const void*>(&f));
  const SEXP out =
      R_UnwindProtect(&r_detail::call_body<Body>, body, &r_detail::jump_back, &where, token);
  // R keeps the value in the continuation; the caller protects it from here.
  SETCAR(token, R_NilValue);
  return out;
}

// Runs read, which reads x's data or elements. Reading an ALTREP vector (a
// compact sequence, a deferred string conversion) calls its class, which may
// allocate or run R code, so there it runs under protection; other vectors
// are read in place.
template <class F>
void reading(SEXP x, F&& read) {
  if (!ALTREP(x)) {
    read();
    return;
  }
  r_call([&] {
    read();
    return R_NilValue;
  });
}

// Makes R write out the data of an ALTREP number vector (a compact sequence,
// say), which allocates; Rcpp's vector classes take the data pointer at once.
inline void materialise(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: (void)LOGICAL(x); break;
    case INTSXP: (void)INTEGER(x); break;
    case REALSXP: (void)REAL(x); break;
    case CPLXSXP: (void)COMPLEX(x); break;
    case RAWSXP: (void)RAW(x); break;
    default: break;
  }
}

// x as a vector of type rtype where Rcpp would coerce it with R's coercion
// (between logical, integer, double, complex and raw vectors), its data
// written out where it is ALTREP. Anything else comes back unchanged, for
// Rcpp's conversion to refuse in its own words or to convert through an R
// function, which Rcpp already evaluates under protection. The result is not
// protected: wrap it at once.
inline SEXP coerced(SEXP x, int rtype) {
  if (!r_detail::atomic_number_type(TYPEOF(x)) || !r_detail::atomic_number_type(rtype)) return x;
  const bool convert = TYPEOF(x) != rtype;
  if (!convert && !ALTREP(x)) return x;
  return r_call([&] {
    SEXP y = PROTECT(convert ? Rf_coerceVector(x, static_cast<SEXPTYPE>(rtype)) : x);
    materialise(y);
    UNPROTECT(1);
    return y;
  });
}

// Rcpp's conversion of x to the vector or matrix class V, its coercion
// protected: the same result and the same messages.
template <class V>
V as_r(SEXP x) {
  return V(coerced(x, r_detail::rtype_of<V>::value));
}

// Rcpp's conversion of x to a number or bool, its coercion protected. Rcpp
// reports a length other than 1 before it coerces, and so does this, for long
// vectors too, whose length Rcpp's own check cannot take.
template <class T>
T as_scalar(SEXP x) {
  static_assert(std::is_arithmetic_v<T>, "as_scalar converts to numbers and bool");
  constexpr int RT = Rcpp::traits::r_sexptype_traits<T>::rtype;
  const R_xlen_t n = Rf_xlength(x);
  if (n != 1) throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
  return Rcpp::as<T>(coerced(x, RT));
}

// Rcpp's conversion of x to one string, which never coerces. The element of
// an ALTREP vector (a deferred conversion of numbers) is made under
// protection.
inline std::string as_string(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (TYPEOF(x) != STRSXP || n != 1)
    throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                               Rf_type2char(TYPEOF(x)), n);
  const char* s = nullptr;
  reading(x, [&] { s = CHAR(STRING_ELT(x, 0)); });
  return s;
}

// A new V of n elements left as R allocates them: numbers unset (for a
// caller that writes every one), strings empty, list elements NULL.
template <class V>
V r_vector_unset(R_xlen_t n) {
  return V(r_call([&] { return Rf_allocVector(r_detail::rtype_of<V>::value, n); }));
}

// A new V of n elements, zero-filled (strings empty, list elements NULL) as
// Rcpp's sized constructor makes it.
template <class V>
V r_vector(R_xlen_t n) {
  constexpr int RT = r_detail::rtype_of<V>::value;
  V out = r_vector_unset<V>(n);
  if constexpr (RT == REALSXP || RT == INTSXP || RT == LGLSXP || RT == RAWSXP)
    std::fill(out.begin(), out.end(), 0);
  return out;
}

// A new numeric, integer or logical V holding a copy of [first, last).
template <class V, class It>
V r_vector(It first, It last) {
  V out(r_vector<V>(static_cast<R_xlen_t>(std::distance(first, last))));
  std::copy(first, last, out.begin());
  return out;
}

template <class V, class T>
V r_vector(const std::vector<T>& v) {
  return r_vector<V>(v.begin(), v.end());
}

// A character vector of the strings (std::string or const char*) in
// [first, last).
template <class It>
Rcpp::CharacterVector r_strings(It first, It last) {
  const R_xlen_t n = static_cast<R_xlen_t>(std::distance(first, last));
  return Rcpp::CharacterVector(r_call([&] {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    R_xlen_t i = 0;
    for (It it = first; it != last; ++it, ++i) {
      const char* s;
      if constexpr (std::is_convertible_v<decltype(*it), const char*>)
        s = *it;
      else
        s = (*it).c_str();
      SET_STRING_ELT(out, i, Rf_mkChar(s));
    }
    UNPROTECT(1);
    return out;
  }));
}

inline Rcpp::CharacterVector r_strings(const std::vector<std::string>& v) {
  return r_strings(v.begin(), v.end());
}

// Sets attribute `name` of x, which the caller keeps protected, to value.
inline void set_attr(SEXP x, const char* name, SEXP value) {
  r_call([&] {
    Rf_setAttrib(x, Rf_install(name), value);
    return R_NilValue;
  });
}

// The dim attribute of x.
inline void set_dim(SEXP x, std::initializer_list<int> dims) {
  r_call([&] {
    SEXP d = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(dims.size())));
    std::copy(dims.begin(), dims.end(), INTEGER(d));
    Rf_setAttrib(x, R_DimSymbol, d);
    UNPROTECT(1);
    return R_NilValue;
  });
}

// A new M of nrow x ncol elements, zero-filled, as Rcpp's Matrix(nrow, ncol).
template <class M>
M r_matrix(int nrow, int ncol) {
  using Base = Rcpp::Vector<r_detail::rtype_of<M>::value, Rcpp::PreserveStorage>;
  Base v = r_vector<Base>(static_cast<R_xlen_t>(nrow) * static_cast<R_xlen_t>(ncol));
  set_dim(v, {nrow, ncol});
  return M(static_cast<SEXP>(v));
}

// Length-one vectors.
inline Rcpp::NumericVector r_scalar(double v) {
  return Rcpp::NumericVector(r_call([&] { return Rf_ScalarReal(v); }));
}
inline Rcpp::IntegerVector r_scalar(int v) {
  return Rcpp::IntegerVector(r_call([&] { return Rf_ScalarInteger(v); }));
}
inline Rcpp::LogicalVector r_flag(bool v) {
  return Rcpp::LogicalVector(r_call([&] { return Rf_ScalarLogical(v ? TRUE : FALSE); }));
}
inline Rcpp::CharacterVector r_string(const std::string& v) {
  return Rcpp::CharacterVector(r_call([&] { return Rf_mkString(v.c_str()); }));
}

// A named list of R objects that the caller keeps protected (Rcpp objects,
// temporaries of the same full expression included).
using NamedItem = std::pair<const char*, SEXP>;

template <class It>
Rcpp::List named_list(It first, It last) {
  const R_xlen_t n = static_cast<R_xlen_t>(std::distance(first, last));
  return Rcpp::List(r_call([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    R_xlen_t i = 0;
    for (It it = first; it != last; ++it, ++i) {
      SET_VECTOR_ELT(out, i, it->second);
      SET_STRING_ELT(names, i, Rf_mkChar(it->first));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  }));
}

inline Rcpp::List named_list(std::initializer_list<NamedItem> items) {
  return named_list(items.begin(), items.end());
}

}  // namespace raravuzi
