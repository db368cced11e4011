// The per-cell exposure phi that the context, weighted and HAC sums reduce:
// which cells of an image are eligible, and how strongly the focal cells of
// one type reach each of them. One builder serves every query.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "index/radius_index.h"
#include "index/type_codes.h"

namespace raravuzi {

constexpr double kSumsPi = 3.141592653589793;

// How focal cells reach the eligible cells and what each reach adds.
enum class PhiReach {
  context_density,  // within r: (lambda_f * C / area_f) / lambda_j
  radius_count,     // within r: 1
  focal_lists,      // in the focal cell's k-NN list: 1
  own_list          // 1 when the cell's own k-NN list holds a focal cell
};

struct PhiRule {
  int from = 0;
  bool same = false;          // the target type is `from`: focal cells are eligible too
  bool context_only = false;  // only context types are eligible
  PhiReach reach = PhiReach::radius_count;
  bool indicator = false;     // phi > 0 becomes 1
  int delta = 0;              // subtracted from the context counts in lambda
};

// Scratch of one call, sized per image. phi and eligible are indexed by slot:
// the cell's local bin position (position - first position of the image) for
// the radius reaches, its local row (row - first row) for the list reaches.
struct PhiScratch {
  bool by_position = true;
  std::vector<double> phi;
  std::vector<unsigned char> eligible;
  std::vector<double> inv;  // by local position: what a reach adds per unit of focal scale, < 0 for none
};

inline double context_density(const Dataset& d, std::size_t cell, int delta) {
  return (d.context_count[cell] - delta) / d.context_area[cell];
}

// 1 / lambda for lambda = count / area when lambda > 0, else -1, with one
// division: lambda > 0 exactly when count > 0 and area is in [0, inf) (an
// area of 0 makes lambda infinite and its inverse 0).
inline double inverse_density(int count, double area) {
  return count > 0 && area >= 0 && area < std::numeric_limits<double>::infinity()
             ? area / count
             : -1.0;
}

// The density form's factor of each local position of image m: 1 / lambda
// for an eligible cell (eligible by local position) with lambda > 0, else -1.
void fill_density_inv(const Dataset& d, int m, const unsigned char* eligible, int delta,
                      std::vector<double>& inv);

// Fills s for image m. Radius reaches need the radius index, list reaches the
// k-NN lists, context ones the context set (and the density form the context
// counts); the caller has checked them. Focal cells of a radius reach are
// walked in bin order.
void build_phi(const Dataset& d, int m, const PhiRule& rule, PhiScratch& s);

// Calls visit(q, w) for every local position q of image m within r of the
// local position `self`, with w = inv[q]: the cell is reached when w >= 0.
// The cell at `self` is reported as not reached (its entry is set to -1 for
// the search), so that the callers' inner loops need no branch of their own.
template <class Visit>
void for_each_reached(const Dataset& d, int m, std::size_t self, double* inv, Visit&& visit) {
  const std::size_t first =
      static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m)]);
  const double own = inv[self];
  inv[self] = -1;
  for_each_radius_neighbour(d, m, d.sorted_x[first + self], d.sorted_y[first + self],
                            [&](std::size_t p, double) { visit(p - first, inv[p - first]); });
  inv[self] = own;
}

// for_each_reached without the branch of the distance test: visit(q, reached,
// w) for every candidate position q of the search, with w = inv[q] and
// reached = (q within r) & (w >= 0), so that the visit can mask its work
// instead of branching on it.
template <class Visit>
void for_each_candidate_reached(const Dataset& d, int m, std::size_t self, double* inv,
                                Visit&& visit) {
  const std::size_t first =
      static_cast<std::size_t>(d.image_offsets[static_cast<std::size_t>(m)]);
  const double own = inv[self];
  inv[self] = -1;
  for_each_radius_candidate(d.grids[static_cast<std::size_t>(m)], d.bin_start.data(),
                            d.sorted_x.data(), d.sorted_y.data(), d.radius,
                            d.sorted_x[first + self], d.sorted_y[first + self],
                            [&](std::size_t p, bool within) {
                              const double w = inv[p - first];
                              visit(p - first, within & (w >= 0), w);
                            });
  inv[self] = own;
}

}  // namespace raravuzi
