// The exact k-nearest-neighbour search inside one image: a sort by y and a
// sweep outwards from each cell that stops a side once the vertical gap alone
// passes the k-th best distance. The cell index and the k-NN composition
// routine both search with it.
#pragma once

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

// Refuses k < 1, then n_threads < 1 (std::invalid_argument).
void check_knn_arguments(int k, int n_threads);

// The search inside one image of c > k cells whose coordinates are x[0..c),
// y[0..c); writes the c * k entries of out (the image's slice of the lists) as
// global rows first_row + local position: nearest first, equal distances in
// the order the sweep finds them (below the cell in y order, then above), -1
// where no finite distance reaches a slot.
void knn_segment(const double* x, const double* y, int c, int k, int first_row, int* out,
                 KnnScratch& scratch);

}  // namespace raravuzi
