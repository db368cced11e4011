// Exact k nearest neighbours of every cell among the cells of its own image,
// threaded over images, and the store's k-NN index built from them.
#pragma once

#include <cstddef>
#include <vector>

namespace raravuzi {

// Neighbour lists of all cells, n * k entries, cell-major: the rows of each
// cell's k nearest other cells of its image, nearest first, equal distances
// in the order the sweep finds them; -1 where there is no neighbour (images of
// k cells or fewer, cells that no finite distance reaches, and rows that the
// offsets leave out). The offsets must never decrease and lie in [0, |x|],
// and |y| = |x|.
std::vector<int> knn_indices(const std::vector<double>& x, const std::vector<double>& y,
                             const std::vector<int>& image_offsets, int k, int n_threads);

// knn_indices writing into out, which holds n * k entries for the n rows
// that the n_images + 1 offsets cover; every entry is written.
void knn_indices_into(const double* x, const double* y, const int* image_offsets,
                      std::size_t n_images, int k, int n_threads, int* out);

}  // namespace raravuzi
