// Typed, non-owning views of the columns of a cell table (coordinates, image
// and type codes) and the maps from codes to 0-based indices, so that the
// per-image totals and the code scans read a table without copying a column.
#pragma once

#include <cstdint>
#include <limits>

namespace raravuzi {

struct Column {
  const void* data = nullptr;
  // 0 double, 1 32-bit float, 2 64-bit, 3 32-bit, 4 16-bit, 5 8-bit signed integer.
  int elem_type = 0;
  std::uint64_t n = 0;
  std::uint64_t stride = 1;
  // Reported for a 32-bit integer NA (the int minimum).
  double na = std::numeric_limits<double>::quiet_NaN();

  double real(std::uint64_t i) const {
    const std::uint64_t at = i * stride;
    switch (elem_type) {
      case 0: return static_cast<const double*>(data)[at];
      case 1: return static_cast<double>(static_cast<const float*>(data)[at]);
      case 2: return static_cast<double>(static_cast<const std::int64_t*>(data)[at]);
      case 3: {
        const std::int32_t v = static_cast<const std::int32_t*>(data)[at];
        return v == std::numeric_limits<std::int32_t>::min() ? na : static_cast<double>(v);
      }
      case 4: return static_cast<double>(static_cast<const std::int16_t*>(data)[at]);
      case 5: return static_cast<double>(static_cast<const std::int8_t*>(data)[at]);
      default: return 0.0;
    }
  }

  // An integer element widened, NA included as the int minimum; a floating
  // column is refused ("codes must be integers").
  std::int64_t code(std::uint64_t i) const {
    const std::uint64_t at = i * stride;
    switch (elem_type) {
      case 2: return static_cast<const std::int64_t*>(data)[at];
      case 3: return static_cast<const std::int32_t*>(data)[at];
      case 4: return static_cast<const std::int16_t*>(data)[at];
      case 5: return static_cast<const std::int8_t*>(data)[at];
      default: refuse_float_codes();
    }
  }

  [[noreturn]] static void refuse_float_codes();
};

// A column of codes; the index of code c is c - base.
struct Codes {
  Column column;
  int base = 0;
};

struct CellColumns {
  Column x, y;
  Codes image, type;
};

// image_map: image index per image-code index; type_map: L level entries
// then, at na_slot = L, the entry for missing codes (na_slot is -1 for an
// empty map, which maps nothing).
struct CodeMaps {
  const int* image_map = nullptr;
  std::int64_t image_map_len = 0;
  const int* type_map = nullptr;
  std::int64_t na_slot = -1;
  int n_images = 0;
};

// The four views must have the same number of rows.
void check_lengths(const CellColumns& columns);

// The row-numbered refusals of image_of_row and type_of_row (row 0-based).
[[noreturn]] void refuse_image_row(std::uint64_t row);
[[noreturn]] void refuse_type_row(std::uint64_t row);

// Image index of a row in [0, n_images), else "missing or invalid image ID in
// row " and the 1-based row.
inline int image_of_row(const CellColumns& columns, const CodeMaps& maps, std::uint64_t row) {
  const std::int64_t c = columns.image.column.code(row) - columns.image.base;
  if (c >= 0 && c < maps.image_map_len) {
    const int m = maps.image_map[c];
    if (m >= 0 && m < maps.n_images) return m;
  }
  refuse_image_row(row);
}

// Type index of a row in [0, T): a code below the base (NA included) and the
// code base + na_slot read the missing-code entry; a code above it, or an
// entry outside [0, T), gives "invalid cell type code in row " and the row.
inline int type_of_row(const CellColumns& columns, const CodeMaps& maps, int T,
                       std::uint64_t row) {
  const std::int64_t c = columns.type.column.code(row) - columns.type.base;
  const std::int64_t entry = c < 0 ? maps.na_slot : c;
  if (entry >= 0 && entry <= maps.na_slot) {
    const int t = maps.type_map[entry];
    if (t >= 0 && t < T) return t;
  }
  refuse_type_row(row);
}

}  // namespace raravuzi
