// The cell store: cells grouped by image and type, plus the neighbour indexes
// that the queries build on demand. Free of R so it can be tested in plain C++.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/modes.h"
#include "index/windows.h"

namespace raravuzi {

struct ModelData;
struct InhomModelData;
struct BinomialTrialsModelData;

// Allocator whose value-initialisation leaves scalars unset. The k-NN search
// writes every entry of its lists, and zero-filling 4 * k bytes per cell first
// would be a serial pass (page faults included) as long as the whole threaded
// search on several cores.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Neighbour lists, n * k entries, cell-major.
using NeighbourLists = std::vector<int, UninitialisedAllocator<int>>;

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
  NeighbourLists knn;

  // Window of each image, of the shape its last builder asked for.
  std::vector<WindowGeometry> windows;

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
  // Refuses r <= 0 and NaN; replaces the whole radius index (the search
  // itself is in radius_index.h).
  void build_radius_index(double r);
  // A bin grid for radius r into the given arrays (the store's own fields or
  // a caller's temporaries). Bins have side at least r, and few enough that an
  // image of c cells never gets more than about 9c + 1 of them. Refuses an
  // image whose coordinate extent overflows a double.
  void build_grid(double r, std::vector<Grid>& grids, std::vector<int>& bin_start,
                  std::vector<double>& sorted_x, std::vector<double>& sorted_y,
                  std::vector<int>& sorted_type, std::vector<int>& sorted_index) const;
  // Per cell of the image (row order), its neighbours by type at i * T + t,
  // itself excluded; knn picks the k-NN lists, else the radius index.
  void own_neighbour_counts(int image, bool knn, std::vector<double>& counts) const;
  // The same neighbours as compressed lists of local indices (row - first
  // row of the image); starts has c + 1 entries and is 64-bit because the
  // lists of a dense image can hold more than 2^31 entries.
  void own_neighbour_lists(int image, bool knn, std::vector<std::int64_t>& starts,
                           std::vector<int>& neighbours) const;


  // ---- k-nearest-neighbour index (knn.cpp) ----
  // Replaces `knn` and `k` only when the search succeeds; a refused or failed
  // call keeps the old lists.
  void build_knn(int k, int n_threads);

  // ---- pair neighbour totals and multi-radius totals (pair_totals.cpp, multi_radius.cpp) ----
  // Per-image T x T blocks at m * T^2: totals (f, t) at T * f + t, the focal
  // cell counting itself in the radius relation; any, sq and out_sq (f, t) at
  // T * t + f. knn picks the k-NN lists, else the radius index.
  std::vector<double> pair_neighbour_totals(bool knn) const;
  std::vector<double> pair_neighbour_any_totals(bool knn) const;
  std::vector<double> pair_neighbour_sq_totals(bool knn) const;
  std::vector<double> pair_neighbour_out_sq_totals(bool knn) const;
  // Expected any (t, t) under random labelling, at m * T + t.
  std::vector<double> self_any_expected(bool knn) const;
  // One image's expectations from its own_neighbour_counts; writes out[t] only
  // for types of at least 2 cells, nothing for images of fewer than 2 cells.
  void self_any_from_counts(int image, const std::vector<double>& counts, double* out) const;
  // Throws the build-order logic_error of a query on the chosen relation.
  void check_neighbour_relation(bool knn) const;

  struct MultiRadiusTotals {
    std::vector<std::vector<double>> totals;
    std::vector<std::vector<double>> sq;
    std::vector<std::vector<double>> any;
    std::vector<std::vector<double>> self_expected;
    std::vector<std::vector<double>> self_var;
  };
  // Refuses an empty list and radii that are not positive and increasing, so
  // that callers can check them before anything else of theirs.
  static void check_radii(const std::vector<double>& radii);
  // The radius queries at each of the increasing radii from one search at the
  // largest, which becomes the store's radius index.
  MultiRadiusTotals multi_radius_totals(const std::vector<double>& radii, bool any,
                                        VarianceMode mode, int sample);

  // ---- random-labelling variances (variances.cpp, variance_approx.cpp) ----
  // B * T variances at m * T + t; the mode applies only to any with the
  // radius relation.
  std::vector<double> self_variances(bool knn, bool any, VarianceMode mode, int sample) const;
  // Exact variance of each type of the image from its compressed neighbour
  // lists (local indices); writes T values at out, or nothing when no type has
  // between 2 and c - 1 cells.
  void self_variance_from_lists(int image, const std::vector<std::int64_t>& starts,
                                const std::vector<int>& neighbours, bool any, double* out) const;
  // Approximate any-statistic variance from the radius lists at radius r;
  // writes like self_variance_from_lists.
  void self_variance_approx(int image, const std::vector<std::int64_t>& starts,
                            const std::vector<int>& neighbours, double r, VarianceMode mode,
                            int sample, double* out) const;
  // Whether some type of the image has between 2 and c - 1 cells.
  bool has_varying_type(int image) const;

  // ---- image windows (windows.cpp) ----
  // One window record per image for the shape; build_windows stores them.
  std::vector<WindowGeometry> make_windows(Window window) const;
  void build_windows(Window window);
  // Window area of each image's cells, B values.
  std::vector<double> image_areas(Window window) const;

  // ---- inverse-intensity weights and the context set (intensity.cpp) ----
  // Both leave the store as it was when they refuse or fail.
  void build_intensity(double sigma, double min_lambda, Window window);
  void build_context(const std::vector<int>& types, Window window, bool edge);

  // ---- per-cell regression rows (model_data.cpp) ----
  // One row per focal cell of type `from`, images in order, focal cells in
  // input order; `areas` holds one window area per image.
  ModelData poisson_model_data(const std::vector<double>& areas, int from, int to) const;
  ModelData rl_model_data(int from, int to) const;
  ModelData binomial_model_data(int from, int to) const;
  InhomModelData inhom_model_data(const std::vector<double>& areas, int from, int to,
                                  bool edge) const;
  InhomModelData plexar_model_data(int from, int to) const;
  BinomialTrialsModelData plexar_binomial_model_data(int from, int to) const;

  // ---- context, weighted and HAC sums (plexar_sums.cpp, hac_sums.cpp) ----
  // Flat per-image records, image m's at m * L. plexar_sums: L = 7;
  // plexar_sums_weighted (REF and TARGET weight per cell): L = 10;
  // weighted_phi_sums: L = 3.
  std::vector<double> plexar_sums(int from, int to) const;
  std::vector<double> plexar_sums_weighted(const std::vector<double>& ref_weights,
                                           const std::vector<double>& target_weights,
                                           bool same_type) const;
  std::vector<double> weighted_phi_sums(int from, int to, PhiType phi_type, bool edge) const;
  // Bartlett-kernel HAC sums: L = 4 (H, sum phi, d, D), and
  // for every target of one REF type L = T + 3 (H per type, NaN where not a
  // target, then sum phi, d, D).
  std::vector<double> hac_phi_sums(int from, int to, HacType hac_type, double bandwidth) const;
  std::vector<double> hac_phi_sums_ref(int ref, HacType hac_type, double bandwidth) const;
  // The refusals of hac_phi_sums_ref, so that a caller can run them before
  // checks of its own.
  void check_hac_phi_sums_ref(int ref, HacType hac_type, double bandwidth) const;
  // The build-order refusal that the HAC sums make for every code, which a
  // caller gives before refusing an unknown code.
  void check_hac_grid() const;
  // Expected REF neighbours by soft membership group (0-based codes), L = 3 +
  // 4 * n_groups; the membership rows of cell j are membership_start[j] to
  // membership_start[j + 1] - 1.
  std::vector<double> weighted_excess_sums(const std::vector<double>& ref_weights,
                                           const std::vector<int>& membership_start,
                                           const std::vector<int>& membership_group,
                                           const std::vector<double>& membership_weight,
                                           int n_groups, bool any) const;
};

}  // namespace raravuzi
