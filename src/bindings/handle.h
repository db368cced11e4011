// The R handle of a cell store: a tagged external pointer, so that a pointer
// made by other code is never read as a Dataset.
#pragma once

#include <Rcpp.h>

#include <memory>

#include "index/dataset.h"
#include "shared/r/r_calls.h"

namespace raravuzi {

using DatasetHandle = Rcpp::XPtr<Dataset>;

// Hands a freshly built store to a new handle, whose finaliser deletes it.
// The store stays owned here until the handle and its finaliser exist, so a
// failed allocation of either frees it.
inline SEXP wrap_dataset(std::unique_ptr<Dataset> d) {
  const SEXP tag = loaded_r().dataset_tag;
  Dataset* p = d.get();
  const SEXP handle = r_call([&] {
    SEXP h = PROTECT(R_MakeExternalPtr(p, tag, R_NilValue));
    R_RegisterCFinalizerEx(h, Rcpp::finalizer_wrapper<Dataset, Rcpp::standard_delete_finalizer<Dataset>>,
                           FALSE);
    UNPROTECT(1);
    return h;
  });
  d.release();
  return handle;
}

// Checks, in this order: an external pointer, our tag, a live address.
inline Dataset& dataset_from_handle(SEXP handle) {
  DatasetHandle h(handle);
  if (R_ExternalPtrTag(handle) != loaded_r().dataset_tag)
    throw Rcpp::exception("handle is not a talvoR cell index", false);
  return *h.checked_get();
}

}  // namespace raravuzi
