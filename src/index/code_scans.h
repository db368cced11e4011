// Scans of the code columns of a cell table: per-image and per-type counts
// and first rows of one block of rows (so that a table read block by block
// can be summarised), checks that a column is constant within each image, and
// factor codes in order of first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/cell_columns.h"

namespace raravuzi {

// One block of B images and T types; type slot T holds the missing codes.
// Rows are global (row_offset + row in the block) unless said otherwise.
struct CodeScan {
  std::vector<std::int64_t> counts;           // B * (T + 1), (m, t) at (T + 1) * m + t
  std::vector<std::int64_t> first_row;        // same layout, -1 for none
  std::vector<std::int64_t> last_row;         // B, the image's last row in the block
  std::vector<std::int64_t> first_local_row;  // B, the image's first row within the block
  std::int64_t runs = 0;  // image changes, the change from prev_image included
  std::int64_t last_image = -1;
};

// prev_image: the previous block's last image, -1 for none. n_images and
// n_types must not be negative.
CodeScan scan_codes(const Codes& image, int n_images, const Codes& type, int n_types,
                    std::int64_t row_offset, std::int64_t prev_image);

// Rows whose value (value_size bytes, compared by bytes) differs from the
// reference of its image code; a code outside the references is refused.
std::vector<std::int64_t> rows_differing(const void* values, std::size_t value_size,
                                         const Codes& image, const void* reference,
                                         std::int64_t reference_count);

// Whether every row equals the row reference_rows[c - base] of its image
// code c; codes below the base, beyond the reference rows, and reference rows
// outside the column are refused.
bool constant_within(const void* values, std::size_t value_size, const Codes& image,
                     const std::int64_t* reference_rows, std::int64_t reference_count);

// Codes 1, 2, ... of the distinct elements in order of first appearance (by
// pointer identity), na_code for na_element; first_rows receives the row of
// each level's first element. False, at once, when a further level would
// exceed max_levels.
bool first_appearance_codes(const void* const* elements, std::size_t n, const void* na_element,
                            int na_code, std::size_t max_levels, int* codes,
                            std::vector<std::uint64_t>& first_rows);

// Rows whose image code c has base <= c < base + selected_count and
// selected[c - base] set.
std::vector<std::int64_t> rows_of_images(const Codes& image, const bool* selected,
                                         std::int64_t selected_count);

}  // namespace raravuzi
