// The cell store: cells grouped by image and type, plus the neighbour indexes
// that the queries build on demand. Free of R so it can be tested in plain C++.
#pragma once

#include <cstdint>
#include <vector>

namespace raravuzi {

struct Dataset {
  struct Grid {
    double x0 = 0;
    double y0 = 0;
    double cell = 1;
    std::int64_t nx = 0;
    std::int64_t ny = 0;
    std::int64_t first_bin = 0;
  };

  std::vector<double> x;
  std::vector<double> y;
  std::vector<int> type;
  std::vector<int> image_offsets;
  int n_types = 0;
  std::vector<int> type_start;
  std::vector<int> order;

  // Grid radius index.
  double radius = 0;
  std::vector<Grid> grids;
  std::vector<int> bin_start;
  std::vector<double> sorted_x, sorted_y;
  std::vector<int> sorted_type, sorted_index;

  // k-nearest-neighbour lists, row-major n * k, -1 for an empty slot.
  int k = 0;
  std::vector<int> knn;

  // Inverse-intensity weights and the context type set.
  std::vector<double> inverse_intensity;
  std::vector<unsigned char> in_context;
  std::vector<int> context_count;
  std::vector<double> context_area;

  Dataset(std::vector<double> x, std::vector<double> y, std::vector<int> type,
          std::vector<int> image_offsets, int n_types);
  ~Dataset();

  int n_cells() const { return static_cast<int>(x.size()); }
  int n_images() const { return static_cast<int>(image_offsets.size()) - 1; }

  // ---- grid radius index (radius_index.cpp) ----

  // ---- k-nearest-neighbour index (knn.cpp) ----

  // ---- pair neighbour totals and multi-radius totals (pair_totals.cpp, multi_radius.cpp) ----

  // ---- random-labelling variances (variances.cpp, variance_approx.cpp) ----
};

}  // namespace raravuzi
