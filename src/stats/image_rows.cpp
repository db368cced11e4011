// Image rows under the allocation and the random-labelling (excess) nulls,
// read from the per-image neighbour tables. One pass over the images; the
// result vectors are the only allocation.
#include "stats/image_rows.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "stats/bounded_rows.h"

namespace raravuzi {

namespace {

// max(lo, x) that keeps NaN as NaN, so a broken count shows in the row
// instead of being hidden behind the guard.
inline double at_least(double lo, double x) { return x < lo ? lo : x; }

// The counts of one image: all cells, the from cells and the to cells.
struct ImageCounts {
  double all = 0, from = 0, to = 0;
};

// Calls visit(m, counts of image m) for every image that keep does not drop,
// in image order.
template <class Visit>
void for_kept_images(const double* counts, std::size_t K, int n_images, int from, int to,
                     const int* keep, Visit visit) {
  for (int m = 0; m < n_images; ++m) {
    if (keep != nullptr && keep[m] < 0) continue;
    const std::size_t mm = static_cast<std::size_t>(m);
    const double* cm = counts + mm * K;
    ImageCounts c;
    for (std::size_t t = 0; t < K; ++t) c.all += cm[t];
    c.from = cm[from];
    c.to = cm[to];
    visit(mm, c);
  }
}

// Checked before any image is read.
void require_self_var(int from, int to, const double* self_var, const char* builder) {
  if (from == to && self_var == nullptr)
    throw std::invalid_argument(std::string(builder) +
                                ": a self-pair needs self_var (Dataset::self_variances)");
}

inline std::size_t type_count(int n_types) {
  return n_types > 0 ? static_cast<std::size_t>(n_types) : 0;
}

void push_row(ImageRows& rows, std::size_t m, double O, double E, double n, double v) {
  rows.img.push_back(static_cast<int>(m));
  rows.O.push_back(O);
  rows.E.push_back(E);
  rows.n.push_back(n);
  rows.v.push_back(v);
}

template <class T>
const T* or_null(const std::vector<T>& x) {
  return x.empty() ? nullptr : x.data();
}

}  // namespace

ImageRows allocation_image_rows(const double* a, const double* b, const double* counts,
                                int n_types, int n_images, int from, int to,
                                const double* weights, const double* self_var, const int* keep) {
  require_self_var(from, to, self_var, "allocation_image_rows");
  const bool self = from == to;
  ImageRows raw;
  const std::size_t K = type_count(n_types), KK = K * K;
  for_kept_images(counts, K, n_images, from, to, keep, [&](std::size_t mm, const ImageCounts& c) {
    const double* block = a + mm * KK;
    const double O = block[K * from + to];
    double E, v;
    if (self) {
      E = b[mm * K + from];
      v = self_var[mm * K + from];
    } else {
      // Cells of type from with a neighbour of each other type: under the
      // null the to labels fall at random on the M non-from cells.
      double s = 0;
      for (std::size_t t = 0; t < K; ++t)
        if (t != static_cast<std::size_t>(from)) s += block[K * from + t];
      const double M = c.all - c.from;
      const double u = at_least(1, M);
      const double p = c.to / u;
      E = s * p;
      // The variance of a sum of N_to of the M indicators drawn without
      // replacement (an indicator's square is itself).
      v = at_least(0, s - s * s / u) * p * (1 - p) * M / at_least(1, M - 1);
    }
    if (weights != nullptr) v *= weights[static_cast<std::size_t>(to) * n_images + mm];
    if (c.to > 0 && v > 0) push_row(raw, mm, O, E, c.to, v);
  });
  // The raw rows' n is N_to, so the scale becomes E or N_to - E.
  return detail::bounded_rows(raw);
}

ImageRows allocation_image_rows(const std::vector<double>& a, const std::vector<double>& b,
                                const std::vector<double>& counts, int n_types, int n_images,
                                int from, int to, const std::vector<double>& weights,
                                const std::vector<double>& self_var, const std::vector<int>& keep) {
  return allocation_image_rows(a.data(), b.data(), counts.data(), n_types, n_images, from, to,
                               or_null(weights), or_null(self_var), or_null(keep));
}

ImageRows excess_image_rows(const double* a, const double* b, const double* counts, int n_types,
                            int n_images, int from, int to, bool self_excluded,
                            const double* weights, const double* self_var, const int* keep) {
  require_self_var(from, to, self_var, "excess_image_rows");
  const bool self = from == to;
  ImageRows rows;
  const std::size_t K = type_count(n_types), KK = K * K;
  for_kept_images(counts, K, n_images, from, to, keep, [&](std::size_t mm, const ImageCounts& c) {
    const double* block = a + mm * KK;
    const double* sq = b + mm * KK;
    double O = block[K * to + from];
    // from-neighbours around, and their squares summed over, the cells that
    // may carry the to label.
    double s = 0, q = 0;
    for (std::size_t t = 0; t < K; ++t) {
      if (!self && t == static_cast<std::size_t>(from)) continue;
      s += block[K * t + from];
      q += sq[K * from + t];
    }
    double p, v;
    if (self) {
      p = at_least(0, c.from - 1) / at_least(1, c.all - 1);
      v = self_var[mm * K + from];
      if (!self_excluded) {
        // Each focal cell counted itself once.
        O -= c.from;
        s -= c.from;
      }
    } else {
      const double M = c.all - c.from;
      const double u = at_least(1, M);
      p = c.to / u;
      // The variance of a sum of N_to of the M counts drawn without
      // replacement, from their sum s and sum of squares q.
      v = M * p * (1 - p) / at_least(1, M - 1) * at_least(0, q - s * s / u);
    }
    const double E = s * p;
    if (weights != nullptr) v *= weights[static_cast<std::size_t>(to) * n_images + mm];
    if (c.to > 0 && v > 0) push_row(rows, mm, O, E, c.to, v);
  });
  return rows;
}

ImageRows excess_image_rows(const std::vector<double>& a, const std::vector<double>& b,
                            const std::vector<double>& counts, int n_types, int n_images, int from,
                            int to, bool self_excluded, const std::vector<double>& weights,
                            const std::vector<double>& self_var, const std::vector<int>& keep) {
  return excess_image_rows(a.data(), b.data(), counts.data(), n_types, n_images, from, to,
                           self_excluded, or_null(weights), or_null(self_var), or_null(keep));
}

}  // namespace raravuzi
