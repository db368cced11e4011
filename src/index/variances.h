// Random-labelling moments of the same-type statistics of a neighbour graph:
// the few graph sums and histograms from which their exact variances follow.
#pragma once

#include <cstdint>
#include <vector>

namespace raravuzi {

// Graph summary of one image. The count statistic reads the five sums, the
// any statistic the two histograms; the other side stays empty or zero.
struct PermutationMoments {
  int n_cells = 0;
  long double edges = 0;         // S: sum of out-degrees
  long double mutual_edges = 0;  // M: edges whose reverse is an edge too
  long double degree_pairs = 0;  // Q: sum of d (d - 1), d = out + in
  long double degree_by_in = 0;  // R: sum of d * in
  long double squared_in = 0;    // Z: sum of in^2
  std::vector<double> degree_hist;  // H[a]: cells with out-degree a
  std::vector<double> union_hist;   // U[s]: signed pair weights by neighbourhood size
};

// Variance of the statistic for a type of m cells under random labelling;
// 0 when m <= 1 or m >= n_cells, and 0 unless above the relative floor.
double permutation_moment_variance(const PermutationMoments& pm, std::int64_t m, bool any);

// Adds to the union histogram U (at least 2 * |H| - 1 slots) the weights of
// all ordered pairs of distinct cells as if no two were related, from the
// out-degree histogram H of c cells.
void add_unrelated_pairs(const std::vector<double>& H, int c, std::vector<double>& U);

// Refuses (std::invalid_argument) compressed lists of local indices that do
// not describe c cells: wrong lengths, entries outside [0, c), a cell listed
// twice by one cell or in its own list.
void check_neighbour_lists(int c, const std::vector<std::int64_t>& starts,
                           const std::vector<int>& neighbours);

// Hash of a cell's position: the sampled approximation picks cells by it, so
// the sample is the same whatever the order of the cells.
std::uint64_t coordinate_key(double x, double y);

// The s cells with the smallest (key, index), in that order; s is clamped to
// [1, |keys|] (nothing for no keys).
std::vector<int> hashed_sample(const std::vector<std::uint64_t>& keys, std::int64_t s);

}  // namespace raravuzi
