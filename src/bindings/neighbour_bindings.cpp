// R bindings of the radius index and the per-image neighbour statistics:
// convert the handle, call the store, shape the doubles as R arrays.
#include <Rcpp.h>

#include "handle.h"

// [[Rcpp::export]]
void dataset_build_radius_index(SEXP handle, double r) {
  raravuzi::dataset_from_handle(handle).build_radius_index(r);
}
