// Code scans of cell-table columns. The per-row loops read 32-bit integer
// columns straight from their data (the common case from R) and every other
// element type through Column::code.
#include "index/code_scans.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace raravuzi {

namespace {

// Calls f with a reader of row i's code: a plain load for a contiguous 32-bit
// column, Column::code otherwise.
template <class F>
void with_codes(const Column& c, F&& f) {
  // The value 3 with stride 1 selects the direct load. Each branch hands f a lambda of its own
  // type, so a generic f compiles its loop once per reader, and the choice is made once per call
  // rather than once per row.
  if (c.elem_type == 3 && c.stride == 1) {
    const std::int32_t* p = static_cast<const std::int32_t*>(c.data);
    // Widened to 64 bits so that subtracting a base and comparing with a count cannot overflow the
    // 32-bit value.
    f([p](std::uint64_t i) { return static_cast<std::int64_t>(p[i]); });
  } else {
    // Captures c by reference, so this reader is valid only while f runs.
    f([&c](std::uint64_t i) { return c.code(i); });
  }
}

// Element i of an array of `size`-byte values, as an unsigned word of that size.
template <class W>
W word(const void* data, std::uint64_t i) {
  W w;
  // memcpy reads the element without relying on the alignment of data. Element i starts at byte i
  // * sizeof(W).
  std::memcpy(&w, static_cast<const unsigned char*>(data) + i * sizeof(W), sizeof(W));
  return w;
}

// Calls f with an equality of (array a, element i) and (array b, element j)
// by bytes; 4- and 8-byte values compare as words.
template <class F>
void with_equality(std::size_t size, F&& f) {
  // Byte equality differs from operator== on doubles: +0 and -0 compare unequal, and two NaNs with
  // identical bytes compare equal.
  if (size == 8) {
    f([](const void* a, std::uint64_t i, const void* b, std::uint64_t j) {
      return word<std::uint64_t>(a, i) == word<std::uint64_t>(b, j);
    });
  } else if (size == 4) {
    f([](const void* a, std::uint64_t i, const void* b, std::uint64_t j) {
      return word<std::uint32_t>(a, i) == word<std::uint32_t>(b, j);
    });
  } else {
    f([size](const void* a, std::uint64_t i, const void* b, std::uint64_t j) {
      return std::memcmp(static_cast<const unsigned char*>(a) + i * size,
                         static_cast<const unsigned char*>(b) + j * size, size) == 0;
    });
  }
}

void check_count(int value, const char* name) {
  // Zero passes. Only a negative count is refused, and the message carries the argument's name.
  if (value < 0) throw std::invalid_argument(std::string(name) + " must be a non-negative integer");
}

// Open-addressing map from element pointer to level number, for the few
// distinct strings of a long column.
class PointerLevels {
 public:
  // Both tables start at 1024 slots and only ever double, so the size stays a power of two and
  // slot() can wrap with a mask. A null key marks an empty slot, and level 0 goes with it. That is
  // why find() answers 0 for an unknown pointer and why levels must start at 1.
  PointerLevels() : keys_(1024, nullptr), levels_(1024, 0) {}

  // The level of p, or 0 when p has none yet.
  int find(const void* p) const { return levels_[slot(p)]; }

  void insert(const void* p, int level) {
    // Grows before the table would be more than half full, so linear probing always meets an empty
    // slot. At 1024 slots the 512th insert (used_ 511) still fits, and the 513th doubles the table
    // to 2048. first_appearance_codes inserts only pointers that find() answered 0 for; a repeated
    // insert would still add to used_.
    if (2 * (used_ + 1) > keys_.size()) grow();
    const std::size_t s = slot(p);
    keys_[s] = p;
    levels_[s] = level;
    ++used_;
  }

 private:
  std::size_t slot(const void* p) const {
    const std::size_t mask = keys_.size() - 1;
    // Multiplicative hash: the low 3 bits of an aligned pointer vary little and are dropped. The
    // product with an odd 64-bit constant spreads the rest into the high bits, and bits from 20 up
    // are kept under the mask. Probing then steps one slot at a time until it finds p or an empty
    // slot.
    std::size_t s = static_cast<std::size_t>(
                        (reinterpret_cast<std::uintptr_t>(p) >> 3) * 0x9E3779B97F4A7C15ull >> 20) &
                    mask;
    while (keys_[s] != nullptr && keys_[s] != p) s = (s + 1) & mask;
    return s;
  }

  void grow() {
    std::vector<const void*> keys;
    std::vector<int> levels;
    // The old arrays are swapped out before the new ones are sized because slot() reads keys_ and
    // its size. used_ stays the same, since every key moves over.
    keys.swap(keys_);
    levels.swap(levels_);
    keys_.assign(2 * keys.size(), nullptr);
    levels_.assign(2 * keys.size(), 0);
    for (std::size_t s = 0; s < keys.size(); ++s)
      if (keys[s] != nullptr) {
        const std::size_t to = slot(keys[s]);
        keys_[to] = keys[s];
        levels_[to] = levels[s];
      }
  }

  std::vector<const void*> keys_;
  std::vector<int> levels_;
  std::size_t used_ = 0;
};

}  // namespace

CodeScan scan_codes(const Codes& image, int n_images, const Codes& type, int n_types,
                    std::int64_t row_offset, std::int64_t prev_image) {
  if (image.column.n != type.column.n)
    throw std::invalid_argument("image and cell type codes differ in length");
  check_count(n_images, "n_images");
  check_count(n_types, "n_types");
  if (row_offset < 0) throw std::invalid_argument("row_offset must not be negative");
  const std::size_t B = static_cast<std::size_t>(n_images);
  const std::int64_t T = n_types;
  // There are T1 = n_types + 1 slots per image, the last for missing types. With n_types = 3,
  // image 2 and type 1 land at 4 * 2 + 1 = 9, and a missing type of image 2 lands at 4 * 2 + 3 =
  // 11.
  const std::size_t T1 = static_cast<std::size_t>(T) + 1;
  CodeScan s;
  s.counts.assign(B * T1, 0);
  s.first_row.assign(B * T1, -1);
  s.last_row.assign(B, -1);
  s.first_local_row.assign(B, -1);
  const std::uint64_t n = image.column.n;
  const std::int64_t image_base = image.base, type_base = type.base;
  std::int64_t prev = prev_image;
  with_codes(image.column, [&](auto image_code) {
    with_codes(type.column, [&](auto type_code) {
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t g = static_cast<std::uint64_t>(row_offset) + i;
        const std::int64_t m = image_code(i) - image_base;
        // refuse_image_row and refuse_type_row receive the global row g, not the block-local i.
        if (m < 0 || m >= n_images) refuse_image_row(g);
        const std::int64_t u = type_code(i) - type_base;
        // Only types above T are refused here; a negative u and a u equal to T both fall into slot
        // T below.
        if (u > T) refuse_type_row(g);
        const std::size_t at = T1 * static_cast<std::size_t>(m) +
                               static_cast<std::size_t>(u < 0 ? T : u);
        // The post-increment tests the count before this row, so first_row is set once, by the
        // first row of the pair.
        if (s.counts[at]++ == 0) s.first_row[at] = static_cast<std::int64_t>(g);
        s.last_row[static_cast<std::size_t>(m)] = static_cast<std::int64_t>(g);
        std::int64_t& first = s.first_local_row[static_cast<std::size_t>(m)];
        // first_local_row keeps the block-local i, unlike every other row field.
        if (first < 0) first = static_cast<std::int64_t>(i);
        // prev starts at prev_image, so a block that continues the previous block's last image
        // adds no run. Starting from -1, images 0, 0, 1, 0 give 3 runs.
        if (m != prev) {
          ++s.runs;
          prev = m;
        }
      }
    });
  });
  // An empty block leaves last_image at prev_image.
  s.last_image = prev;
  return s;
}

std::vector<std::int64_t> rows_differing(const void* values, std::size_t value_size,
                                         const Codes& image, const void* reference,
                                         std::int64_t reference_count) {
  std::vector<std::int64_t> rows;
  const std::uint64_t n = image.column.n;
  const std::int64_t base = image.base;
  with_codes(image.column, [&](auto code) {
    with_equality(value_size, [&](auto equal) {
      for (std::uint64_t i = 0; i < n; ++i) {
        // Missing (negative) codes are refused just like codes past the references. The returned
        // rows are block-local indices.
        const std::int64_t c = code(i) - base;
        if (c < 0 || c >= reference_count) throw std::invalid_argument("image code out of range");
        if (!equal(values, i, reference, static_cast<std::uint64_t>(c)))
          rows.push_back(static_cast<std::int64_t>(i));
      }
    });
  });
  return rows;
}

bool constant_within(const void* values, std::size_t value_size, const Codes& image,
                     const std::int64_t* reference_rows, std::int64_t reference_count) {
  const std::uint64_t n = image.column.n;
  const std::int64_t base = image.base;
  bool constant = true;
  with_codes(image.column, [&](auto code) {
    with_equality(value_size, [&](auto equal) {
      // The loop stops at the first row that differs, so rows after it are not checked for bad
      // codes or bad reference rows.
      for (std::uint64_t i = 0; i < n && constant; ++i) {
        const std::int64_t c = code(i) - base;
        if (c < 0) throw std::invalid_argument("missing image code");
        if (c >= reference_count) throw std::invalid_argument("image code out of range");
        const std::int64_t r = reference_rows[c];
        if (r < 0 || static_cast<std::uint64_t>(r) >= n)
          throw std::invalid_argument("reference row outside the column");
        // Both sides read the same values array: row i against the reference row r of its image.
        constant = equal(values, i, values, static_cast<std::uint64_t>(r));
      }
    });
  });
  return constant;
}

bool first_appearance_codes(const void* const* elements, std::size_t n, const void* na_element,
                            int na_code, std::size_t max_levels, int* codes,
                            std::vector<std::uint64_t>& first_rows) {
  first_rows.clear();
  PointerLevels levels;
  for (std::size_t i = 0; i < n; ++i) {
    const void* e = elements[i];
    // A row that repeats the previous element copies its code without a lookup. This also carries
    // na_code through runs of the missing element.
    if (i > 0 && e == elements[i - 1]) {
      codes[i] = codes[i - 1];
    } else if (e == na_element) {
      codes[i] = na_code;
    } else if (const int known = levels.find(e)) {
      codes[i] = known;
    } else {
      // On false, codes before row i are written and codes from i on are not, and first_rows holds
      // max_levels rows.
      if (first_rows.size() >= max_levels) return false;
      first_rows.push_back(i);
      // The level is the number of levels so far. Elements A, B, A, missing give codes 1, 2, 1,
      // na_code and first_rows 0, 1; with max_levels 1 the call returns false at B.
      const int level = static_cast<int>(first_rows.size());
      levels.insert(e, level);
      codes[i] = level;
    }
  }
  return true;
}

std::vector<std::int64_t> rows_of_images(const Codes& image, const bool* selected,
                                         std::int64_t selected_count) {
  std::vector<std::int64_t> rows;
  const std::uint64_t n = image.column.n;
  const std::int64_t base = image.base;
  with_codes(image.column, [&](auto code) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::int64_t c = code(i) - base;
      // Unlike the other scans, codes outside the selection range, missing ones included, are
      // skipped rather than refused.
      if (c >= 0 && c < selected_count && selected[c]) rows.push_back(static_cast<std::int64_t>(i));
    }
  });
  return rows;
}

}  // namespace raravuzi
