/* Fills R's heap for the jump tests: the vector heap to its last cell, or the
 * nodes to all but a few. The heap is capped at its present size and what is
 * left is counted after a full collection and taken in one go, so filling
 * fails no allocation. Everything made here, and `keep` (the caller's frame),
 * stays referenced by the fill: nothing turns into garbage that R could
 * collect for room. Built by helper-jumps.R for the test child. */
#include <Rinternals.h>

/* .Internal(gc(FALSE, FALSE, TRUE)): used cells at [0] (nodes) and [1]
 * (vector cells), the collection's triggers at [4] and [5]. */
static SEXP counts(SEXP fill, int slot) {
  SEXP call = PROTECT(lang2(install(".Internal"),
                            lang4(install("gc"), ScalarLogical(FALSE), ScalarLogical(FALSE),
                                  ScalarLogical(TRUE))));
  SEXP v = eval(call, R_BaseEnv);
  SET_VECTOR_ELT(fill, slot, v);
  UNPROTECT(1);
  return v;
}

/* .Internal(what(value)): mem.maxVSize takes MB, mem.maxNSize nodes. */
static void cap(SEXP fill, int slot, const char *what, double value) {
  SEXP v = PROTECT(ScalarReal(value));
  SET_VECTOR_ELT(fill, slot, v);
  SEXP call = PROTECT(lang2(install(".Internal"), lang2(install(what), v)));
  SEXP now = eval(call, R_BaseEnv);
  SET_VECTOR_ELT(fill, slot + 1, now);
  if (REAL(now)[0] != value) error("cannot cap R's heap (%s)", what);
  UNPROTECT(2);
}

SEXP fill_vectors(SEXP keep) {
  SEXP fill = PROTECT(allocVector(VECSXP, 64));
  SET_VECTOR_ELT(fill, 0, keep);
  const double limit = REAL(counts(fill, 1))[5];
  cap(fill, 2, "mem.maxVSize", limit * 8 / 1048576.0);
  R_xlen_t left = (R_xlen_t)(limit - REAL(counts(fill, 4))[1]);
  if (left > 16) {
    SET_VECTOR_ELT(fill, 5, allocVector(RAWSXP, 8 * left));
  } else {
    /* Small vectors come in classes of 1, 2, 4, 8 and 16 cells. */
    for (int i = 0; i < left; i++) SET_VECTOR_ELT(fill, 6 + i, allocVector(RAWSXP, 1));
  }
  UNPROTECT(1);
  return fill;
}

SEXP fill_nodes(SEXP leave, SEXP keep) {
  SEXP fill = PROTECT(allocVector(VECSXP, 8));
  SET_VECTOR_ELT(fill, 0, keep);
  const double limit = REAL(counts(fill, 1))[4];
  cap(fill, 2, "mem.maxNSize", limit);
  double left = limit - REAL(counts(fill, 4))[0] - asInteger(leave);
  for (double i = 0; i < left; i++) SET_VECTOR_ELT(fill, 5, CONS(R_NilValue, VECTOR_ELT(fill, 5)));
  UNPROTECT(1);
  return fill;
}
