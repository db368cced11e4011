// Exact k nearest neighbours of every cell among the cells of its own image:
// a sort by y and a sweep outwards from each cell, threaded over images.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace raravuzi {

// Per-worker scratch of knn_segment, reused across images so that the search
// allocates only when an image is larger than every one before it.
struct KnnScratch {
  std::vector<double> v;  // y values, sorted; 1-based
  std::vector<int> index;  // segment position of each sorted y; 1-based
  std::vector<double> sx;  // x values in sorted order
  std::vector<double> best_d;
  std::vector<int> best_p;
  std::vector<std::pair<int, int>> stack;
};

// Neighbour lists of all cells, n * k entries, cell-major: the rows of each
// cell's k nearest other cells of its image, nearest first, equal distances
// in the order the sweep finds them; -1 where there is no neighbour (images of
// k cells or fewer, cells that no finite distance reaches, and rows that the
// offsets leave out). The offsets must never decrease and lie in [0, |x|],
// and |y| = |x|.
std::vector<int> knn_indices(const std::vector<double>& x, const std::vector<double>& y,
                             const std::vector<int>& image_offsets, int k, int n_threads);

// Refuses k < 1, then n_threads < 1 (std::invalid_argument).
void check_knn_arguments(int k, int n_threads);

// knn_indices writing into out, which holds n * k entries for the n rows
// that the n_images + 1 offsets cover; every entry is written.
void knn_indices_into(const double* x, const double* y, const int* image_offsets,
                      std::size_t n_images, int k, int n_threads, int* out);

// The search inside one image of c > k cells whose coordinates are x[0..c),
// y[0..c); writes the c * k entries of out (the image's slice of the lists) as
// global rows first_row + local position.
void knn_segment(const double* x, const double* y, int c, int k, int first_row, int* out,
                 KnnScratch& scratch);

}  // namespace raravuzi
