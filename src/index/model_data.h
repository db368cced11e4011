// Per-cell rows of the count regressions that R fits: one row per focal cell
// of one type pair, as parallel columns.
#pragma once

#include <vector>

namespace raravuzi {

// Poisson, random-labelling and binomial rows.
struct ModelData {
  std::vector<int> cell;
  std::vector<int> image;
  std::vector<int> count;
  std::vector<double> offset;  // expected count, or the null probability p0
};

// Inverse-intensity and context rows.
struct InhomModelData {
  std::vector<int> cell;
  std::vector<int> image;
  std::vector<double> weighted;
  std::vector<int> count;
  std::vector<double> weight;
  std::vector<double> offset;
};

// Binomial rows in which only context cells are trials.
struct BinomialTrialsModelData {
  std::vector<int> cell;
  std::vector<int> image;
  std::vector<int> count;
  std::vector<int> trials;
  std::vector<double> p0;
};

}  // namespace raravuzi
