// The per-cell exposure phi that the context, weighted and HAC sums reduce:
// which cells of an image are eligible, and how strongly the focal cells of
// one type reach each of them. One builder serves every query.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "radius_index.h"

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

// Scratch of one call, sized per image; phi and eligible are indexed by the
// cell's local row (row - first row of the image).
struct PhiScratch {
  std::vector<double> phi;
  std::vector<unsigned char> eligible;
  std::vector<double> inv;  // per bin position of the store: what a reach adds per unit scale, < 0 for none
};

// Refused before anything reads the type set or builds a record.
inline void check_type_code(int code, int n_types, const char* name) {
  if (code < 0 || code >= n_types)
    throw std::invalid_argument(std::string(name) + " must be a cell type code in [0, " +
                                std::to_string(n_types) + ")");
}

inline double context_density(const Dataset& d, std::size_t cell, int delta) {
  return (d.context_count[cell] - delta) / d.context_area[cell];
}

// The density form's per-position factor of image m: 1 / lambda_j for an
// eligible cell with lambda_j > 0, else -1 (not reached). inv holds one value
// per bin position of the store.
void fill_density_inv(const Dataset& d, int m, const unsigned char* eligible, int delta,
                      std::vector<double>& inv);

// Fills s.phi and s.eligible for image m. Radius reaches need the radius
// index, list reaches the k-NN lists, context ones the context set (and the
// density form the context counts); the caller has checked them. With
// count_to >= 0 also adds, for the density form, lambda_f of each focal cell
// to *focal_density and each reach of a count_to cell to *to_pairs.
void build_phi(const Dataset& d, int m, const PhiRule& rule, PhiScratch& s, int count_to = -1,
               double* focal_density = nullptr, double* to_pairs = nullptr);

// Calls visit(p, w) for every bin position p within r of focal row f of image
// m with inv[p] >= 0, the row itself excluded, w = inv[p].
template <class Visit>
void for_each_reached(const Dataset& d, int m, int f, const double* inv, Visit&& visit) {
  const int* index = d.sorted_index.data();
  for_each_radius_neighbour(d, m, d.x[static_cast<std::size_t>(f)],
                            d.y[static_cast<std::size_t>(f)], [&](std::size_t p, double) {
                              const double w = inv[p];
                              if (w >= 0 && index[p] != f) visit(p, w);
                            });
}

}  // namespace raravuzi
