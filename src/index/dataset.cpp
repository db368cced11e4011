// Construction of the cell store: input checks and the stable counting sort of
// rows by image and type that every per-image query walks.
#include "index/dataset.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace raravuzi {

Dataset::Dataset(std::vector<double> x_, std::vector<double> y_, std::vector<int> type_,
                 std::vector<int> image_offsets_, int n_types_)
    : x(std::move(x_)),
      y(std::move(y_)),
      type(std::move(type_)),
      image_offsets(std::move(image_offsets_)),
      n_types(n_types_) {
  const std::size_t n = x.size();
  if (y.size() != n || type.size() != n || image_offsets.empty() || image_offsets.front() != 0 ||
      static_cast<std::size_t>(image_offsets.back()) != n)
    throw std::invalid_argument("Dataset: inconsistent input lengths or image offsets");
  // Offsets that step back or leave [0, n] would place rows twice or outside `order`.
  for (std::size_t m = 1; m < image_offsets.size(); ++m)
    if (image_offsets[m] < image_offsets[m - 1])
      throw std::invalid_argument("Dataset: image offsets must not decrease");
  for (std::size_t i = 0; i < n; ++i)
    if (type[i] < 0 || type[i] >= n_types)
      throw std::invalid_argument("Dataset: cell type code out of range");
  // Only an empty table gets here with a negative count.
  if (n_types < 0) throw std::invalid_argument("Dataset: n_types must not be negative");
  // The grid and k-NN searches bin and compare coordinates; NaN or Inf would
  // put a cell outside every grid.
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
      throw std::invalid_argument("Dataset: coordinates must be finite");

  const std::size_t B = image_offsets.size() - 1;
  const std::size_t T = static_cast<std::size_t>(n_types);
  type_start.assign(B * T + 1, 0);
  for (std::size_t m = 0; m < B; ++m)
    for (int i = image_offsets[m]; i < image_offsets[m + 1]; ++i) ++type_start[m * T + type[i] + 1];
  for (std::size_t s = 1; s < type_start.size(); ++s) type_start[s] += type_start[s - 1];

  order.resize(n);
  std::vector<int> cursor(type_start.begin(), type_start.end() - 1);
  for (std::size_t m = 0; m < B; ++m)
    for (int i = image_offsets[m]; i < image_offsets[m + 1]; ++i) order[cursor[m * T + type[i]]++] = i;
}

Dataset::~Dataset() = default;

}  // namespace raravuzi
