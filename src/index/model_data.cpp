// Per-cell regression rows for one ordered type pair: Poisson, random
// labelling and binomial rows, and their inverse-intensity and context forms.
#include "index/model_data.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/dataset.h"
#include "index/radius_index.h"
#include "index/type_codes.h"

namespace raravuzi {

namespace {

constexpr double kPi = 3.141592653589793;

// Refused before anything reads the type set or builds a row, so that a bad
// code cannot read outside the store.
void check_pair(const Dataset& d, int from, int to) {
  check_type_code(from, d.n_types, "from");
  check_type_code(to, d.n_types, "to");
}

// Only the first n_images values are read, one area per image in image order, so extra values are
// ignored and a short vector is refused before any division by a missing area.
void check_areas(const Dataset& d, const std::vector<double>& areas) {
  const std::size_t B = static_cast<std::size_t>(d.n_images());
  if (areas.size() < B)
    throw std::invalid_argument("areas must have at least " + std::to_string(B) +
                                " values, not " + std::to_string(areas.size()));
}

void check_radius_index(const Dataset& d) {
  // A store with no images passes without an index because no image loop runs then.
  if (d.grids.empty() && d.n_images() > 0)
    throw std::logic_error("call build_radius_index first");
}

void check_target(const Dataset& d, int to) {
  // Both callers run check_pair first, so the to code is already within [0, n_types) when
  // in_context is indexed here.
  if (!d.in_context[static_cast<std::size_t>(to)])
    throw std::invalid_argument("Plexar: the TARGET cell type must belong to the context");
}

// Per image: its row range in `order` for a type, and the number of its cells
// whose type is in the context.
struct ImageTypes {
  // Reads type_start as image-major with T entries per image; size(m, t) takes the next entry as
  // the end of the run, which for t = T - 1 is the entry at (m + 1) * T.
  const Dataset& d;
  std::size_t T;
  int lo(int m, int t) const { return d.type_start[static_cast<std::size_t>(m) * T + t]; }
  int size(int m, int t) const { return lo(m, t + 1) - lo(m, t); }
  int cells(int m) const { return d.image_offsets[m + 1] - d.image_offsets[m]; }
  // Sums the run sizes of the context types only. For example, types 0, 1, 2 with 5, 3 and 2 cells
  // and context {0, 2} give 7.
  int context_cells(int m) const {
    int c = 0;
    for (std::size_t t = 0; t < T; ++t)
      if (d.in_context[t]) c += size(m, static_cast<int>(t));
    return c;
  }
};

// Cells of type t within the radius of (px, py) in image m. In grids whose
// bins hold a few cells a linear pass over the bin rows beats two binary
// searches per bin for the type's run.
template <class Visit>
void for_each_neighbour_of_type(const Dataset& d, int m, int t, bool linear, double px,
                                double py, Visit&& visit) {
  if (linear) {
    const int* st = d.sorted_type.data();
    // Visits every cell in the radius and keeps those whose type is t; the type column is read in
    // the grid's sorted order, the same indexing p as the visit.
    for_each_radius_neighbour(d, m, px, py, [&](std::size_t p, double) {
      if (st[p] == t) visit(p);
    });
  } else {
    // Searches only type t's run inside each bin, so cells of other types are never visited.
    for_each_radius_neighbour_of_type(
        d.grids[static_cast<std::size_t>(m)], d.bin_start.data(), d.sorted_x.data(),
        d.sorted_y.data(), d.sorted_type.data(), t, d.radius, px, py,
        [&](std::size_t p, double) { visit(p); });
  }
}

// Measured on uniform cells of 10 types: the two searches break even at about
// 6 cells per bin.
bool few_cells_per_bin(const Dataset& d, int m) {
  const Dataset::Grid& g = d.grids[static_cast<std::size_t>(m)];
  const double bins = static_cast<double>(g.nx) * static_cast<double>(g.ny);
  const double cells = static_cast<double>(d.image_offsets[m + 1] - d.image_offsets[m]);
  // Chooses the linear pass when the image averages at most 4 cells per bin. For example, a 10 by
  // 10 grid with 400 cells gives true, and with 401 cells gives false.
  return cells <= 4.0 * bins;
}

// Each overload pushes one value onto every column, so all columns of a result keep the same
// length and row r of each refers to the same focal cell.
void append_row(ModelData& out, int cell, int image, int count, double offset) {
  out.cell.push_back(cell);
  out.image.push_back(image);
  out.count.push_back(count);
  out.offset.push_back(offset);
}

void append_row(InhomModelData& out, int cell, int image, double weighted, int count,
                double weight, double offset) {
  out.cell.push_back(cell);
  out.image.push_back(image);
  out.weighted.push_back(weighted);
  out.count.push_back(count);
  out.weight.push_back(weight);
  out.offset.push_back(offset);
}

// A ratio above 100 is capped, an infinite one too; NaN (a window of zero
// area) passes through, which a plain min would turn into 100.
double capped_edge_factor(double ratio) { return ratio > 100.0 ? 100.0 : ratio; }

}  // namespace

ModelData Dataset::poisson_model_data(const std::vector<double>& areas, int from, int to) const {
  check_radius_index(*this);
  check_pair(*this, from, to);
  check_areas(*this, areas);
  const ImageTypes it{*this, static_cast<std::size_t>(n_types)};
  ModelData out;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    const int n_to = it.size(m, to);
    if (it.size(m, from) == 0 || n_to == 0) continue;
    // Expected to-cells in a disc of the radius under a uniform pattern. For example, 50 to-cells
    // in an area of 10000 with radius 10 give 0.005 times 314.16, about 1.57.
    const double offset = (n_to / areas[static_cast<std::size_t>(m)]) * (kPi * radius * radius);
    const bool linear = few_cells_per_bin(*this, m);
    // Rows follow the from-type run in order, so a result holds the image's from cells in that
    // order, and images lacking from or to cells add no rows.
    for (int q = it.lo(m, from); q < it.lo(m, from + 1); ++q) {
      const int c = order[static_cast<std::size_t>(q)];
      int count = 0;
      // No self test: with from == to the focal cell counts itself.
      for_each_neighbour_of_type(*this, m, to, linear, x[static_cast<std::size_t>(c)],
                                 y[static_cast<std::size_t>(c)], [&](std::size_t) { ++count; });
      append_row(out, c, m, count, offset);
    }
  }
  return out;
}

ModelData Dataset::rl_model_data(int from, int to) const {
  check_radius_index(*this);
  check_pair(*this, from, to);
  const ImageTypes it{*this, static_cast<std::size_t>(n_types)};
  ModelData out;
  const int B = n_images();
  const bool same = from == to;
  for (int m = 0; m < B; ++m) {
    const int n_from = it.size(m, from), n_to = it.size(m, to), n_m = it.cells(m);
    if (n_from == 0 || n_to == 0) continue;
    // With from == to the focal cell leaves the pool and the to count; otherwise every from cell
    // leaves the pool and all to cells stay.
    int others, to_others;  // relabelling pool and the to cells in it
    if (same) {
      others = n_m - 1;
      to_others = n_to - 1;
      // Skips an image in which the focal cell has no other cell to relabel, or no other to cell
      // exists.
      if (others <= 0 || n_to < 2) continue;
    } else {
      others = n_m - n_from;
      to_others = n_to;
      if (others < 1) continue;
    }
    // For example, 100 cells with 20 from and 30 to cells give a pool of 80 and a share of 0.375;
    // a focal cell with 8 non-from neighbours then gets an offset of 3.0.
    const double share = static_cast<double>(to_others) / static_cast<double>(others);
    for (int q = it.lo(m, from); q < it.lo(m, from + 1); ++q) {
      const int c = order[static_cast<std::size_t>(q)];
      int pool = 0, count = 0;
      for_each_radius_neighbour_of_row(*this, m, c, [&](std::size_t p, double) {
        const int t = sorted_type[p];
        // The pool counts the neighbours that could carry the to label: all of them when from ==
        // to, or those not of type from otherwise.
        pool += (same || t != from) ? 1 : 0;
        count += t == to ? 1 : 0;
      });
      append_row(out, c, m, count, share * pool);
    }
  }
  return out;
}

ModelData Dataset::binomial_model_data(int from, int to) const {
  // k stays 0 until build_knn sets it, so 0 marks a store without lists.
  if (k == 0) throw std::logic_error("call build_knn first");
  check_pair(*this, from, to);
  const ImageTypes it{*this, static_cast<std::size_t>(n_types)};
  ModelData out;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    const int n_to = it.size(m, to), n_m = it.cells(m);
    // Skips images where every cell is of type to (p0 would be 1) and images with k or more... k
    // >= n_m, whose lists knn_indices_into fills entirely with -1.
    if (it.size(m, from) == 0 || n_to == 0 || n_to == n_m || k >= n_m) continue;
    const double p0 = static_cast<double>(n_to) / static_cast<double>(n_m);
    for (int q = it.lo(m, from); q < it.lo(m, from + 1); ++q) {
      const int c = order[static_cast<std::size_t>(q)];
      // The lists are cell-major with k entries per row, and the loop below skips the -1 entries.
      const int* list = knn.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(k);
      int count = 0;
      for (int s = 0; s < k; ++s)
        if (list[s] >= 0 && type[static_cast<std::size_t>(list[s])] == to) ++count;
      append_row(out, c, m, count, p0);
    }
  }
  return out;
}

InhomModelData Dataset::inhom_model_data(const std::vector<double>& areas, int from, int to,
                                         bool edge) const {
  check_radius_index(*this);
  // The windows read below are also stored by build_intensity, so both come from the same call.
  if (inverse_intensity.empty() && n_images() > 0)
    throw std::logic_error("call build_intensity first");
  check_pair(*this, from, to);
  check_areas(*this, areas);
  const ImageTypes it{*this, static_cast<std::size_t>(n_types)};
  const bool same = from == to;
  const int delta = same ? 1 : 0;
  InhomModelData out;
  // Scratch of the overlap areas, reused for every pair of the call.
  std::vector<double> s0, s1, s2;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    const int n_from = it.size(m, from), n_to = it.size(m, to);
    // A lone from cell has no partner when from == to.
    if (n_from == 0 || n_to == 0 || (same && n_from <= 1)) continue;
    // Expected to-cells in the disc, leaving out the focal cell when from == to.
    const double D = ((n_to - delta) / areas[static_cast<std::size_t>(m)]) * (kPi * radius * radius);
    const WindowGeometry& win = windows[static_cast<std::size_t>(m)];
    const bool linear = few_cells_per_bin(*this, m);
    for (int q = it.lo(m, from); q < it.lo(m, from + 1); ++q) {
      const int c = order[static_cast<std::size_t>(q)];
      const double xc = x[static_cast<std::size_t>(c)], yc = y[static_cast<std::size_t>(c)];
      const double wc = inverse_intensity[static_cast<std::size_t>(c)];
      int count = 0;
      double weighted = 0;
      for_each_neighbour_of_type(*this, m, to, linear, xc, yc, [&](std::size_t p) {
        // Only the focal cell's own row is skipped; other cells at the same point still count.
        if (same && sorted_index[p] == c) return;
        double e = 1;
        if (edge)
          e = capped_edge_factor(
              win.area / win.translated_overlap_area(sorted_x[p] - xc, sorted_y[p] - yc, s0, s1, s2));
        ++count;
        weighted += (e * wc) * inverse_intensity[static_cast<std::size_t>(sorted_index[p])];
      });
      // The weight is the focal cell's inverse intensity, and the offset scales the expected count
      // D by that same weight.
      append_row(out, c, m, weighted, count, wc, wc * D);
    }
  }
  return out;
}

InhomModelData Dataset::plexar_model_data(int from, int to) const {
  // context_count is left empty when build_context ran without a radius index, so an empty column
  // with images means the counts were never built.
  if (context_count.empty() && n_images() > 0)
    throw std::logic_error("call build_radius_index, then build_context");
  if (in_context.empty()) throw std::logic_error("call build_context first");
  check_pair(*this, from, to);
  check_target(*this, to);
  const ImageTypes it{*this, static_cast<std::size_t>(n_types)};
  const bool same = from == to;
  const int delta = same ? 1 : 0;
  const double C = kPi * radius * radius;
  auto density = [&](std::size_t cell) {
    // With from == to the focal type is a context type (check_target), so its own count includes
    // itself and delta removes it.
    return (context_count[cell] - delta) / context_area[cell];
  };
  InhomModelData out;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    const int n_from = it.size(m, from), n_to = it.size(m, to);
    if (n_from == 0 || n_to == 0 || (same && n_from < 2)) continue;
    const int n_ctx = it.context_cells(m);
    // The share of to cells among the context cells, leaving out the focal cell when from == to;
    // n_from >= 2 then makes n_ctx at least 2.
    const double e = same ? static_cast<double>(n_to - 1) / static_cast<double>(n_ctx - 1)
                          : static_cast<double>(n_to) / static_cast<double>(n_ctx);
    const bool linear = few_cells_per_bin(*this, m);
    for (int q = it.lo(m, from); q < it.lo(m, from + 1); ++q) {
      const int c = order[static_cast<std::size_t>(q)];
      const std::size_t cs = static_cast<std::size_t>(c);
      const double lc = density(cs);
      // Cells with no other context cell in range, or a NaN or zero-density area, give no row.
      if (!(lc > 0)) continue;
      const double scale = lc * (C / context_area[cs]);
      int count = 0;
      double weighted = 0;
      for_each_neighbour_of_type(*this, m, to, linear, x[cs], y[cs], [&](std::size_t p) {
        if (same && sorted_index[p] == c) return;
        ++count;
        // Each to-type neighbour adds the focal cell's density scaled by C over its own context
        // area, divided by that neighbour's density.
        weighted += scale / density(static_cast<std::size_t>(sorted_index[p]));
      });
      // For example, lc = 0.01, C = 314.16 and e = 0.3 give a weight of 3.14 and an offset of
      // about 0.94.
      append_row(out, c, m, weighted, count, C * lc, lc * e * C);
    }
  }
  return out;
}

BinomialTrialsModelData Dataset::plexar_binomial_model_data(int from, int to) const {
  if (k == 0) throw std::logic_error("call build_knn first");
  if (in_context.empty()) throw std::logic_error("call build_context first");
  check_pair(*this, from, to);
  check_target(*this, to);
  const ImageTypes it{*this, static_cast<std::size_t>(n_types)};
  BinomialTrialsModelData out;
  const int B = n_images();
  for (int m = 0; m < B; ++m) {
    const int n_to = it.size(m, to), n_m = it.cells(m);
    if (it.size(m, from) == 0 || n_to == 0 || k >= n_m) continue;
    const int n_ctx = it.context_cells(m);
    // If every context cell is of type to, p0 would be 1, so the image is skipped.
    if (n_ctx == n_to) continue;
    const double p0 = static_cast<double>(n_to) / static_cast<double>(n_ctx);
    for (int q = it.lo(m, from); q < it.lo(m, from + 1); ++q) {
      const int c = order[static_cast<std::size_t>(q)];
      const int* list = knn.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(k);
      int count = 0, trials = 0;
      for (int s = 0; s < k; ++s) {
        if (list[s] < 0) continue;
        const int t = type[static_cast<std::size_t>(list[s])];
        // Only neighbours of context types are trials; since to is a context type, count never
        // exceeds trials. For example, with k = 10, 6 context neighbours and 2 of them of type to,
        // count is 2 and trials is 6.
        trials += in_context[static_cast<std::size_t>(t)];
        count += t == to ? 1 : 0;
      }
      // A focal cell with no context neighbour among its k gives no row.
      if (trials == 0) continue;
      out.cell.push_back(c);
      out.image.push_back(m);
      out.count.push_back(count);
      out.trials.push_back(trials);
      out.p0.push_back(p0);
    }
  }
  return out;
}

}  // namespace raravuzi
