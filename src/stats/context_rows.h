// Image rows of the methods whose per-image sums come as fixed-length records:
// the REF-weighted excess sums and the context (plexar) sums, plain and with
// soft REF and TARGET memberships. Pure; the caller passes arrays of the
// lengths stated below and codes in range.
#pragma once

#include <vector>

#include "stats/image_rows.h"

namespace raravuzi {

// sums: n_images records of 3 + 4 * n_groups values (Dataset::weighted_excess_sums);
// group 0-based; keep: one value per image (negative drops it) or null.
ImageRows weighted_image_rows(const double* sums, int n_images, int n_groups, int group,
                              bool bounded, const int* keep);

// sums: 7 values per image (Dataset::plexar_sums); counts: m * K + t;
// weights: t * B + m, or empty.
ImageRows plexar_image_rows(const std::vector<double>& sums, const std::vector<double>& counts,
                            int n_types, int n_images, int from, int to,
                            const std::vector<double>& weights);

// sums: 10 values per image (Dataset::plexar_sums_weighted).
ImageRows plexar_image_rows_weighted(const std::vector<double>& sums, int n_images);

}  // namespace raravuzi
