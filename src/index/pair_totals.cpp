// Per-image tables over pairs of cell types: neighbour totals, any-counts,
// squared per-cell counts, and the expected self any-counts under random
// labelling, on either neighbour relation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "index/radius_index.h"
#include "shared/log_gamma.h"

namespace raravuzi {

namespace {

// Calls fn(f, cnt, touched) for every row of the image, f its type, with cnt[t]
// the number of its type-t neighbours (itself excluded) and touched the types
// with cnt[t] > 0, each listed once. cnt and touched are cleared afterwards.
template <class Fn>
void for_each_own_count(const Dataset& d, int image, bool knn, std::vector<std::int64_t>& cnt,
                        std::vector<int>& touched, Fn&& fn) {
  // The image's rows are the contiguous range [s, e) from image_offsets. cnt must be all zero,
  // sized to n_types, and touched empty on entry; the reset below restores that for the next row.
  const int s = d.image_offsets[static_cast<std::size_t>(image)];
  const int e = d.image_offsets[static_cast<std::size_t>(image) + 1];
  for (int j = s; j < e; ++j) {
    for_each_own_neighbour(d, image, j, knn, [&](int, int t) {
      // Post-increment yields the old value, so a type enters touched only on its first neighbour.
      // A type t seen three times leaves cnt[t] = 3 and t listed once.
      if (cnt[static_cast<std::size_t>(t)]++ == 0) touched.push_back(t);
    });
    fn(d.type[static_cast<std::size_t>(j)], cnt, touched);
    // Resetting only the touched entries costs the number of distinct neighbour types per row, not
    // T.
    for (int t : touched) cnt[static_cast<std::size_t>(t)] = 0;
    touched.clear();
  }
}

}  // namespace

// k == 0 marks the k-NN lists as not built. For the radius relation, empty grids count as unbuilt
// only when there are images, so a dataset with no images passes.
void Dataset::check_neighbour_relation(bool use_knn) const {
  if (use_knn) {
    if (k == 0) throw std::logic_error("call build_knn first");
  } else if (grids.empty() && n_images() > 0) {
    throw std::logic_error("call build_radius_index first");
  }
}

std::vector<double> Dataset::pair_neighbour_totals(bool use_knn) const {
  check_neighbour_relation(use_knn);
  const std::size_t T = static_cast<std::size_t>(n_types);
  const int B = n_images();
  // One T x T block per image, stored image after image, zero where a pair never occurs.
  std::vector<double> out(static_cast<std::size_t>(B) * T * T, 0.0);
  for (int m = 0; m < B; ++m) {
    double* block = out.data() + static_cast<std::size_t>(m) * T * T;
    for (int j = image_offsets[m]; j < image_offsets[m + 1]; ++j) {
      // Here the focal cell's type picks the row, so the pair (focal f, neighbour t) lands at T *
      // f + t.
      double* row = block + T * static_cast<std::size_t>(type[static_cast<std::size_t>(j)]);
      if (use_knn) {
        const int* list = knn.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(k);
        // Negative list entries are skipped, and each remaining entry adds 1, so a cell listed
        // twice counts twice.
        for (int q = 0; q < k; ++q)
          if (list[q] >= 0) row[type[static_cast<std::size_t>(list[q])]] += 1.0;
      } else {
        // The focal cell lies within r of itself and is counted.
        for_each_radius_neighbour(*this, m, x[static_cast<std::size_t>(j)],
                                  y[static_cast<std::size_t>(j)],
                                  [&](std::size_t p, double) { row[sorted_type[p]] += 1.0; });
      }
    }
  }
  return out;
}

std::vector<double> Dataset::pair_neighbour_any_totals(bool use_knn) const {
  check_neighbour_relation(use_knn);
  const std::size_t T = static_cast<std::size_t>(n_types);
  const int B = n_images();
  std::vector<double> out(static_cast<std::size_t>(B) * T * T, 0.0);
  std::vector<std::int64_t> cnt(T, 0);
  std::vector<int> touched;
  for (int m = 0; m < B; ++m) {
    double* block = out.data() + static_cast<std::size_t>(m) * T * T;
    for_each_own_count(
        *this, m, use_knn, cnt, touched,
        [&](int f, const std::vector<std::int64_t>&, const std::vector<int>& ts) {
          // Adds 1 for each focal cell of type f with at least one type-t neighbour, at T * t + f,
          // so a cell counts at most once per neighbour type.
          for (int t : ts) block[T * static_cast<std::size_t>(t) + f] += 1.0;
        });
  }
  return out;
}

namespace {

// Adds the square of each per-cell own count at (f, t) = T * t + f.
void add_own_squares(const Dataset& d, bool knn, std::vector<double>& out) {
  const std::size_t T = static_cast<std::size_t>(d.n_types);
  std::vector<std::int64_t> cnt(T, 0);
  std::vector<int> touched;
  for (int m = 0; m < d.n_images(); ++m) {
    double* block = out.data() + static_cast<std::size_t>(m) * T * T;
    for_each_own_count(
        d, m, knn, cnt, touched,
        [&](int f, const std::vector<std::int64_t>& c, const std::vector<int>& ts) {
          for (int t : ts) {
            const double v = static_cast<double>(c[static_cast<std::size_t>(t)]);
            // Untouched types have a count of 0 and would add nothing, so only ts is walked.
            block[T * static_cast<std::size_t>(t) + f] += v * v;
          }
        });
  }
}

}  // namespace

std::vector<double> Dataset::pair_neighbour_sq_totals(bool use_knn) const {
  check_neighbour_relation(use_knn);
  const std::size_t T = static_cast<std::size_t>(n_types);
  const int B = n_images();
  std::vector<double> out(static_cast<std::size_t>(B) * T * T, 0.0);
  if (!use_knn) {
    add_own_squares(*this, false, out);
    return out;
  }
  // k-NN: in-degree by type, c x T for one image at a time.
  std::vector<std::int64_t> in;
  for (int m = 0; m < B; ++m) {
    const int s = image_offsets[m];
    const int e = image_offsets[m + 1];
    // For each local row, in counts how many cells of each type hold that row in their k-NN list.
    // list[q] - s indexes in, so it covers only rows of this image.
    in.assign(static_cast<std::size_t>(e - s) * T, 0);
    for (int j = s; j < e; ++j) {
      const std::size_t tj = static_cast<std::size_t>(type[static_cast<std::size_t>(j)]);
      const int* list = knn.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(k);
      for (int q = 0; q < k; ++q)
        if (list[q] >= 0) ++in[static_cast<std::size_t>(list[q] - s) * T + tj];
    }
    double* block = out.data() + static_cast<std::size_t>(m) * T * T;
    for (int i = s; i < e; ++i) {
      const std::size_t f = static_cast<std::size_t>(type[static_cast<std::size_t>(i)]);
      const std::int64_t* row = in.data() + static_cast<std::size_t>(i - s) * T;
      for (std::size_t t = 0; t < T; ++t) {
        const double v = static_cast<double>(row[t]);
        // Every type is visited, zeros included, and the squared in-degree goes to T * t + f.
        // These are in-counts, which need not match the own counts that add_own_squares squares.
        block[T * t + f] += v * v;
      }
    }
  }
  return out;
}

std::vector<double> Dataset::pair_neighbour_out_sq_totals(bool use_knn) const {
  check_neighbour_relation(use_knn);
  const std::size_t T = static_cast<std::size_t>(n_types);
  std::vector<double> out(static_cast<std::size_t>(n_images()) * T * T, 0.0);
  // Radius relation: symmetric, so the out-counts are the counts of sq.
  add_own_squares(*this, use_knn, out);
  return out;
}

std::vector<double> Dataset::self_any_expected(bool use_knn) const {
  check_neighbour_relation(use_knn);
  const std::size_t T = static_cast<std::size_t>(n_types);
  const int B = n_images();
  std::vector<double> out(static_cast<std::size_t>(B) * T, 0.0);
  std::vector<double> counts;
  for (int m = 0; m < B; ++m) {
    // Images with fewer than two cells keep their zero entries.
    if (image_offsets[m + 1] - image_offsets[m] < 2) continue;
    // counts is refilled for each image, with one row of T per cell, read at i * T + t.
    own_neighbour_counts(m, use_knn, counts);
    self_any_from_counts(m, counts, out.data() + static_cast<std::size_t>(m) * T);
  }
  return out;
}

void Dataset::self_any_from_counts(int image, const std::vector<double>& counts,
                                   double* out) const {
  const std::size_t T = static_cast<std::size_t>(n_types);
  const std::int64_t c = image_offsets[static_cast<std::size_t>(image) + 1] -
                         image_offsets[static_cast<std::size_t>(image)];
  if (c < 2) return;
  // H[k]: cells with k neighbours in all. A cell has at most c - 1 of them.
  std::vector<double> H(static_cast<std::size_t>(c), 0.0);
  for (std::int64_t i = 0; i < c; ++i) {
    double total = 0;
    for (std::size_t t = 0; t < T; ++t) total += counts[static_cast<std::size_t>(i) * T + t];
    // A cell's total over all types is truncated to an integer and clamped to c - 1, so it always
    // indexes H.
    const std::int64_t kk = static_cast<std::int64_t>(total);
    H[static_cast<std::size_t>(std::min<std::int64_t>(kk, c - 1))] += 1.0;
  }
  const double cd = static_cast<double>(c);
  const std::size_t base = static_cast<std::size_t>(image) * T;
  for (std::size_t j = 0; j < T; ++j) {
    // nj is the number of type-j cells in the image. With fewer than two, no other cell can share
    // the type, and the expectation stays 0.
    const std::int64_t nj = type_start[base + j + 1] - type_start[base + j];
    if (nj < 2) continue;
    const double lg_nj = log_gamma(static_cast<double>(nj));
    // log C(a, nj - 1)
    auto L = [&](double a) {
      // log_gamma(nj) is log((nj - 1)!), so L(a) is the log of a! / ((nj - 1)! (a - nj + 1)!).
      return log_gamma(a + 1) - lg_nj - log_gamma(a - static_cast<double>(nj) + 2);
    };
    const double L_all = L(cd - 1);
    double sum = 0;
    // The loop starts at 1 because a cell with no neighbours can never have a same-type one.
    for (std::int64_t kk = 1; kk <= c - 1; ++kk) {
      const double h = H[static_cast<std::size_t>(kk)];
      if (h == 0) continue;
      // p is the chance that a cell with kk neighbours has at least one of them among the other nj
      // - 1 type-j cells, when those are spread uniformly over the c - 1 other cells. It equals 1
      // - C(c - 1 - kk, nj - 1) / C(c - 1, nj - 1), computed via expm1 to keep precision when the
      // ratio is near 1. It is 1 when the non-neighbours cannot hold them all. For example, c = 5,
      // nj = 2, kk = 1 gives 1 - 3/4 = 1/4.
      const double p =
          c - 1 - kk >= nj - 1 ? -std::expm1(L(static_cast<double>(c - 1 - kk)) - L_all) : 1.0;
      sum += h * p;
    }
    // Weights the sum by nj / c, the chance that the cell itself has type j. For c = 5, nj = 2 and
    // a single cell with kk = 1, out[j] = 0.4 * 0.25 = 0.1.
    out[j] = (static_cast<double>(nj) / cd) * sum;
  }
}

}  // namespace raravuzi
