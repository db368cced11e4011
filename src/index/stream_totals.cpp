// Drivers of the per-image totals from cell columns: gather each image's cells
// on the calling thread, then compute every image in a single-image store on
// the worker pool and copy its arrays into the image's output slots.
#include "index/stream_totals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "index/dataset.h"
#include "shared/size_checks.h"
#include "shared/worker_pool.h"

namespace raravuzi {

namespace {

// The cells of a run of consecutive images (in gathering order), computed in
// one store: a store's queries reuse their scratch from image to image, where
// a store per image would fetch fresh pages for every one.
struct GroupCells {
  std::vector<double> x, y;
  std::vector<int> type;
  std::vector<int> offsets{0};  // image j of the group: rows offsets[j] .. offsets[j+1] - 1
  std::vector<int> slots;       // output slot of image j
};

// Image j's block of `per` values of v goes to slot slots[j] of `to`.
void scatter(const std::vector<double>& v, std::size_t per, const std::vector<int>& slots,
             double* to) {
  for (std::size_t j = 0; j < slots.size(); ++j)
    std::copy(v.begin() + static_cast<std::ptrdiff_t>(j * per),
              v.begin() + static_cast<std::ptrdiff_t>((j + 1) * per),
              to + static_cast<std::size_t>(slots[j]) * per);
}

// Every query sees each image alone, so the values do not depend on which
// images share a store.
void group_totals(GroupCells cells, const StreamOptions& options, const StreamOutput& output) {
  const std::size_t T = static_cast<std::size_t>(options.n_types);
  const std::size_t b_per = options.any ? T : T * T;
  const std::vector<int> slots = std::move(cells.slots);
  Dataset d(std::move(cells.x), std::move(cells.y), std::move(cells.type), std::move(cells.offsets),
            options.n_types);
  if (options.k >= 1) {
    d.build_knn(options.k, 1);
    if (options.any) {
      scatter(d.pair_neighbour_any_totals(true), T * T, slots, output.a[0]);
      scatter(d.self_any_expected(true), b_per, slots, output.b[0]);
    } else {
      scatter(d.pair_neighbour_totals(true), T * T, slots, output.a[0]);
      scatter(d.pair_neighbour_out_sq_totals(true), b_per, slots, output.b[0]);
    }
    scatter(d.self_variances(true, options.any, options.mode, options.sample), T, slots,
            output.c[0]);
    return;
  }
  const Dataset::MultiRadiusTotals res =
      d.multi_radius_totals(options.radii, options.any, options.mode, options.sample);
  for (std::size_t k = 0; k < options.radii.size(); ++k) {
    scatter(options.any ? res.any[k] : res.totals[k], T * T, slots, output.a[k]);
    scatter(options.any ? res.self_expected[k] : res.sq[k], b_per, slots, output.b[k]);
    scatter(res.self_var[k], T, slots, output.c[k]);
  }
}

// Every group on the worker pool; each worker moves its group's cells out,
// so they are released group by group.
void run_groups(std::vector<GroupCells>& groups, const StreamOptions& options,
                const StreamOutput& output, int n_threads) {
  parallel_for(groups.size(), n_threads, [&](std::size_t g, std::size_t) {
    group_totals(std::move(groups[g]), options, output);
  });
}

// Cells per store: a few groups per worker for the balance of the pool, and
// single images when k-NN lists of large k would make a group's lists large.
std::int64_t group_target(std::int64_t cells, int n_threads, int k) {
  if (k > 16) return 0;
  const std::int64_t workers = std::max(n_threads, 1);
  return std::min<std::int64_t>(cells / (4 * workers), 131072);
}

// Groups of consecutive places (gathered images), and for every place its
// group and next write position there.
struct Gather {
  std::vector<GroupCells> groups;
  std::vector<int> group_of, cursor;
};

[[noreturn]] void refuse_coordinates(std::uint64_t row) {
  throw std::invalid_argument("non-finite coordinates in row " + std::to_string(row + 1));
}

// A store indexes its rows with int; its k-NN lists hold k entries a cell.
// The radius queries, and the expected any-counts on the k-NN lists, count
// each cell's neighbours by type (T values a cell of the image), and the
// radius queries its neighbours within each radius.
void check_image_sizes(const std::vector<std::int64_t>& count, const StreamOptions& options) {
  std::int64_t largest = 0;
  for (std::int64_t c : count) largest = std::max(largest, c);
  if (largest > std::numeric_limits<int>::max())
    throw std::invalid_argument("an image holds more than 2147483647 cells");
  const std::uint64_t cells = static_cast<std::uint64_t>(largest);
  if (options.k >= 1)
    check_allocation("k", "an index",
                     saturating_product(cells, static_cast<std::uint64_t>(options.k)), sizeof(int));
  if (options.k < 1 || options.any)
    check_allocation("n_types", "per-cell type counts",
                     saturating_product(cells, static_cast<std::uint64_t>(options.n_types)),
                     sizeof(double));
  if (options.k < 1)
    check_allocation("radii", "per-cell radius counts",
                     saturating_product(cells, options.radii.size()), sizeof(int));
}

Gather plan_groups(const std::vector<int>& slot_of_place, const std::vector<std::int64_t>& count,
                   std::int64_t target) {
  Gather g;
  const std::size_t P = count.size();
  g.group_of.resize(P);
  g.cursor.resize(P);
  for (std::size_t p = 0; p < P;) {
    GroupCells cells;
    std::int64_t n = 0;
    do {
      g.group_of[p] = static_cast<int>(g.groups.size());
      g.cursor[p] = static_cast<int>(n);
      n += count[p];
      cells.offsets.push_back(static_cast<int>(n));
      cells.slots.push_back(slot_of_place[p]);
      ++p;
    } while (p < P && n + count[p] <= target);
    const std::size_t cn = static_cast<std::size_t>(n);
    cells.x.resize(cn);
    cells.y.resize(cn);
    cells.type.resize(cn);
    g.groups.push_back(std::move(cells));
  }
  return g;
}

void put_row(Gather& g, std::size_t place, const CellColumns& columns, const CodeMaps& maps, int T,
             std::uint64_t row) {
  const double x = columns.x.real(row);
  const double y = columns.y.real(row);
  if (!std::isfinite(x) || !std::isfinite(y)) refuse_coordinates(row);
  GroupCells& cells = g.groups[static_cast<std::size_t>(g.group_of[place])];
  const std::size_t at = static_cast<std::size_t>(g.cursor[place]++);
  cells.x[at] = x;
  cells.y[at] = y;
  cells.type[at] = type_of_row(columns, maps, T, row);
}

void check_image_count(const CodeMaps& maps) {
  if (maps.n_images < 0) throw std::invalid_argument("n_images must be a non-negative integer");
}

}  // namespace

std::size_t stream_sets(const StreamOptions& options) {
  if (options.n_types < 1) throw std::invalid_argument("no cell types");
  if (options.k >= 1) return 1;
  if (options.radii.empty()) throw std::invalid_argument("give a radius or k");
  return options.radii.size();
}

void check_stream_options(const StreamOptions& options, const StreamOutput& output) {
  const std::size_t sets = stream_sets(options);
  if (output.a.size() != sets || output.b.size() != sets || output.c.size() != sets)
    throw std::invalid_argument("one set of output arrays (a, b, c) per radius");
}

void batch_totals(const double* x, const double* y, const int* type, const int* offsets,
                  int n_images, const int* slot, const StreamOptions& options,
                  const StreamOutput& output, int n_threads) {
  check_stream_options(options, output);
  if (n_images < 1) throw std::invalid_argument("no images in the batch");
  if (offsets[0] != 0) throw std::invalid_argument("batch: offsets must start at 0");
  for (int i = 1; i <= n_images; ++i)
    if (offsets[i] < offsets[i - 1])
      throw std::invalid_argument("batch: offsets must be increasing");
  const int n = offsets[n_images];
  for (int i = 0; i < n; ++i)
    if (type[i] < 0 || type[i] >= options.n_types)
      throw std::invalid_argument("batch: cell type out of range");
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) refuse_coordinates(static_cast<std::uint64_t>(i));

  std::vector<int> slots(slot, slot + n_images);
  std::vector<std::int64_t> count(static_cast<std::size_t>(n_images));
  for (int i = 0; i < n_images; ++i) count[static_cast<std::size_t>(i)] = offsets[i + 1] - offsets[i];
  check_image_sizes(count, options);
  Gather g = plan_groups(slots, count, group_target(n, n_threads, options.k));
  for (std::size_t i = 0; i < count.size(); ++i) {
    GroupCells& cells = g.groups[static_cast<std::size_t>(g.group_of[i])];
    const int from = offsets[i], to = offsets[i + 1], at = g.cursor[i];
    std::copy(x + from, x + to, cells.x.begin() + at);
    std::copy(y + from, y + to, cells.y.begin() + at);
    std::copy(type + from, type + to, cells.type.begin() + at);
  }
  run_groups(g.groups, options, output, n_threads);
}

void stream_totals(const CellColumns& columns, const CodeMaps& maps, const StreamOptions& options,
                   const StreamOutput& output, int n_threads, std::int64_t max_cells) {
  check_stream_options(options, output);
  check_lengths(columns);
  check_image_count(maps);
  const std::uint64_t n = columns.x.n;
  const int B = maps.n_images;
  std::vector<std::int64_t> count(static_cast<std::size_t>(B), 0);
  for (std::uint64_t row = 0; row < n; ++row)
    ++count[static_cast<std::size_t>(image_of_row(columns, maps, row))];
  check_image_sizes(count, options);
  if (n == 0 && B == 0) return;

  const int T = options.n_types;
  for (int start = 0; start < B;) {
    // The first image always belongs to its batch, whatever its size.
    int end = start + 1;
    std::int64_t cells = count[static_cast<std::size_t>(start)];
    while (end < B && cells + count[static_cast<std::size_t>(end)] <= max_cells)
      cells += count[static_cast<std::size_t>(end++)];
    std::vector<int> images(static_cast<std::size_t>(end - start));
    for (int m = start; m < end; ++m) images[static_cast<std::size_t>(m - start)] = m;
    Gather g = plan_groups(images,
                           std::vector<std::int64_t>(count.begin() + start, count.begin() + end),
                           group_target(cells, n_threads, options.k));
    for (std::uint64_t row = 0; row < n; ++row) {
      const int m = image_of_row(columns, maps, row);
      if (m >= start && m < end)
        put_row(g, static_cast<std::size_t>(m - start), columns, maps, T, row);
    }
    run_groups(g.groups, options, output, n_threads);
    start = end;
  }
}

void rows_totals(const CellColumns& columns, const CodeMaps& maps, const StreamOptions& options,
                 const StreamOutput& output, int n_threads) {
  check_stream_options(options, output);
  check_lengths(columns);
  check_image_count(maps);
  const std::uint64_t n = columns.x.n;
  std::vector<int> place_of(static_cast<std::size_t>(maps.n_images), -1);
  std::vector<int> images;
  std::vector<std::int64_t> count;
  for (std::uint64_t row = 0; row < n; ++row) {
    const int m = image_of_row(columns, maps, row);
    int& p = place_of[static_cast<std::size_t>(m)];
    if (p < 0) {
      p = static_cast<int>(images.size());
      images.push_back(m);
      count.push_back(0);
    }
    ++count[static_cast<std::size_t>(p)];
  }
  check_image_sizes(count, options);
  Gather g = plan_groups(images, count,
                         group_target(static_cast<std::int64_t>(n), n_threads, options.k));
  const int T = options.n_types;
  for (std::uint64_t row = 0; row < n; ++row)
    put_row(g, static_cast<std::size_t>(place_of[static_cast<std::size_t>(image_of_row(columns, maps, row))]),
            columns, maps, T, row);
  run_groups(g.groups, options, output, n_threads);
}

}  // namespace raravuzi
