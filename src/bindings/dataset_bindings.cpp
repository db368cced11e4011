// R bindings that create the cell store.
#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "shared/size_checks.h"
#include "bindings/handle.h"

// [[Rcpp::export]]
SEXP dataset_create(Rcpp::NumericVector x, Rcpp::NumericVector y, Rcpp::IntegerVector type,
                    Rcpp::IntegerVector image_offsets, int n_types) {
  // The store keeps B * T + 1 type starts, and the sort that fills them a
  // cursor per start while it runs.
  const std::uint64_t starts =
      n_types > 0 && image_offsets.size() > 0
          ? raravuzi::saturating_product(static_cast<std::uint64_t>(image_offsets.size() - 1),
                                         static_cast<std::uint64_t>(n_types)) + 1
          : 1;
  raravuzi::check_allocation("n_types", "an index", starts, 2 * sizeof(int));
  std::vector<double> xs(x.begin(), x.end()), ys(y.begin(), y.end());
  std::vector<int> types(type.begin(), type.end());
  std::vector<int> offsets(image_offsets.begin(), image_offsets.end());
  auto d = raravuzi::refusing_bad_alloc("n_types", "an index", starts, [&] {
    return std::make_unique<raravuzi::Dataset>(std::move(xs), std::move(ys), std::move(types),
                                               std::move(offsets), n_types);
  });
  return raravuzi::wrap_dataset(std::move(d));
}
