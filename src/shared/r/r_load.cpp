// The R objects that every protected call and routine frame needs, made when
// R loads the library; an allocation that fails here fails the load.
#include <Rcpp.h>

#include "shared/r/r_calls.h"

namespace {

// Written once, by talvoR_load, before any routine can run.
raravuzi::LoadedR loaded;

}  // namespace

const raravuzi::LoadedR& raravuzi::loaded_r() { return loaded; }

// [[Rcpp::init]]
void talvoR_load(DllInfo* dll) {
  (void)dll;
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_PreserveObject(token);
  UNPROTECT(1);
  loaded.unwind_token = token;
  loaded.dataset_tag = Rf_install("raravuzi::Dataset");
  loaded.stop = Rf_install("stop");
}
