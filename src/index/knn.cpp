// k-nearest-neighbour lists of every image, the images shared out to worker
// threads, each searched by the sweep.
#include "index/knn.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/dataset.h"
#include "shared/knn_sweep.h"
#include "shared/worker_pool.h"

namespace raravuzi {

void knn_indices_into(const double* x, const double* y, const int* image_offsets,
                      std::size_t n_images, int k, int n_threads, int* out) {
  check_knn_arguments(k, n_threads);
  const std::size_t ks = static_cast<std::size_t>(k);
  std::vector<KnnScratch> scratch(pool_workers(n_images, n_threads));
  // Each worker writes every entry of the images it takes, so the output
  // needs no filling beforehand.
  parallel_for(n_images, n_threads, [&](std::size_t m, std::size_t worker) {
    const int first = image_offsets[m];
    const std::int64_t c = static_cast<std::int64_t>(image_offsets[m + 1]) - first;
    int* slice = out + static_cast<std::size_t>(first) * ks;
    if (c <= k) {
      std::fill(slice, slice + (c > 0 ? static_cast<std::size_t>(c) * ks : 0), -1);
      return;
    }
    knn_segment(x + first, y + first, static_cast<int>(c), k, first, slice, scratch[worker]);
  });
}

std::vector<int> knn_indices(const std::vector<double>& x, const std::vector<double>& y,
                             const std::vector<int>& image_offsets, int k, int n_threads) {
  check_knn_arguments(k, n_threads);
  std::vector<int> out(x.size() * static_cast<std::size_t>(k), -1);
  if (image_offsets.size() >= 2)
    knn_indices_into(x.data(), y.data(), image_offsets.data(), image_offsets.size() - 1, k,
                     n_threads, out.data());
  return out;
}

void Dataset::build_knn(int k_, int n_threads) {
  check_knn_arguments(k_, n_threads);
  // The offsets cover every row, so the search writes every entry and the
  // lists need no filling beforehand.
  NeighbourLists lists(x.size() * static_cast<std::size_t>(k_));
  knn_indices_into(x.data(), y.data(), image_offsets.data(), image_offsets.size() - 1, k_,
                   n_threads, lists.data());
  knn = std::move(lists);
  k = k_;
}

}  // namespace raravuzi
