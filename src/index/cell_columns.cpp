// The out-of-line refusals of the cell column views; the element reads stay
// inline in the header because every pass over a table makes them per row.
#include "index/cell_columns.h"

#include <stdexcept>
#include <string>

namespace raravuzi {

void Column::refuse_float_codes() { throw std::invalid_argument("codes must be integers"); }

void check_lengths(const CellColumns& columns) {
  const std::uint64_t n = columns.x.n;
  if (columns.y.n != n || columns.image.column.n != n || columns.type.column.n != n)
    throw std::invalid_argument("x, y and the codes differ in length");
}

void refuse_image_row(std::uint64_t row) {
  throw std::invalid_argument("missing or invalid image ID in row " + std::to_string(row + 1));
}

void refuse_type_row(std::uint64_t row) {
  throw std::invalid_argument("invalid cell type code in row " + std::to_string(row + 1));
}

}  // namespace raravuzi
