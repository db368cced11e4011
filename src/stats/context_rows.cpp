// Image rows from the REF-weighted excess sums and the context sums: one pass
// over the image records, rows kept by fixed rules.
#include "stats/context_rows.h"

#include <cstddef>

#include "stats/bounded_rows.h"

namespace raravuzi {

namespace {

// max(lo, x) that keeps NaN as NaN.
inline double at_least(double lo, double x) { return x < lo ? lo : x; }

void push_row(ImageRows& rows, int m, double O, double E, double n, double v) {
  rows.img.push_back(m);
  rows.O.push_back(O);
  rows.E.push_back(E);
  rows.n.push_back(n);
  rows.v.push_back(v);
}

}  // namespace

ImageRows weighted_image_rows(const double* sums, int n_images, int n_groups, int group,
                              bool bounded, const int* keep) {
  const std::size_t L = 3 + 4 * static_cast<std::size_t>(n_groups);
  const std::size_t j = 3 + 4 * static_cast<std::size_t>(group);
  ImageRows raw;
  for (int m = 0; m < n_images; ++m) {
    if (keep != nullptr && keep[m] < 0) continue;
    const double* x = sums + L * static_cast<std::size_t>(m);
    const double W = at_least(1, x[2]);
    const double O = x[j], n = x[j + 1];
    const double E = n * x[0] / W;
    // Membership weights and expected REF counts vary independently over the
    // counted cells: the product of their two sample variances.
    const double v = at_least(0, x[j + 2] - n * n / W) / at_least(1, x[2] - 1) *
                     at_least(0, x[1] - x[0] * x[0] / W);
    if (n > 0 && v > 0) push_row(raw, m, O, E, n, v);
  }
  return bounded ? detail::bounded_rows(raw) : raw;
}

ImageRows plexar_image_rows(const std::vector<double>& sums, const std::vector<double>& counts,
                            int n_types, int n_images, int from, int to,
                            const std::vector<double>& weights) {
  const bool self = from == to;
  const std::size_t K = static_cast<std::size_t>(n_types);
  ImageRows rows;
  for (int m = 0; m < n_images; ++m) {
    const std::size_t mm = static_cast<std::size_t>(m);
    const double* p = sums.data() + 7 * mm;
    const double n_to = counts[mm * K + static_cast<std::size_t>(to)];
    // Rescales the exposures to the image's share of context cells.
    const double g = n_to > 0 ? p[6] / n_to : 0.0;
    const double O = p[0] * g;
    const double q = self ? at_least(0, n_to - 1) / at_least(1, p[3] - 1)
                          : n_to / at_least(1, p[3]);
    const double E = q * p[1] * g;
    const double n = p[4];
    double v = (1 - q) * q * p[3] / at_least(1, p[3] - 1) *
               at_least(0, p[2] * g * g - (p[1] * g) * (p[1] * g) / at_least(1, p[3]));
    if (!weights.empty()) v *= weights[static_cast<std::size_t>(to) * static_cast<std::size_t>(n_images) + mm];
    if (n_to > 0 && p[4] > 0 && v > 0) push_row(rows, m, O, E, n, v);
  }
  return rows;
}

ImageRows plexar_image_rows_weighted(const std::vector<double>& sums, int n_images) {
  ImageRows rows;
  for (int m = 0; m < n_images; ++m) {
    const double* p = sums.data() + 10 * static_cast<std::size_t>(m);
    const double g = p[9] > 0 ? p[6] / p[9] : 0.0;
    const double O = p[0] * g;
    const double W = at_least(1, p[3]);
    const double E = (p[7] / W) * p[1] * g;
    const double v = at_least(0, p[8] - p[7] * p[7] / W) / at_least(1, p[3] - 1) *
                     at_least(0, p[2] * g * g - (p[1] * g) * (p[1] * g) / W);
    if (p[9] > 0 && p[4] > 0 && v > 0) push_row(rows, m, O, E, p[4], v);
  }
  return rows;
}

}  // namespace raravuzi
