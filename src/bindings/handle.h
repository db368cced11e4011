// The R handle of a cell store: a tagged external pointer, so that a pointer
// made by other code is never read as a Dataset.
#pragma once

#include <Rcpp.h>

#include "../index/dataset.h"

namespace raravuzi {

using DatasetHandle = Rcpp::XPtr<Dataset>;

// Tag symbol carried by every handle that dataset_create makes.
inline SEXP dataset_tag() { return Rf_install("raravuzi::Dataset"); }

// Wraps a freshly built store; the handle's finaliser deletes it.
inline SEXP wrap_dataset(Dataset* d) {
  DatasetHandle h(d, true, dataset_tag(), R_NilValue);
  return h;
}

// Checks, in this order: an external pointer, our tag, a live address.
inline Dataset& dataset_from_handle(SEXP handle) {
  DatasetHandle h(handle);
  if (R_ExternalPtrTag(handle) != dataset_tag())
    throw Rcpp::exception("handle is not a talvoR cell index", false);
  return *h.checked_get();
}

}  // namespace raravuzi
