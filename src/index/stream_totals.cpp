// Drivers of the per-image totals from cell columns: gather each image's cells
// on the calling thread, then compute every image in a single-image store on
// the worker pool and copy its arrays into the image's output slots.
#include "stream_totals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "dataset.h"
#include "size_checks.h"
#include "worker_pool.h"

namespace raravuzi {

namespace {

// The cells of one image, released by the worker that computes it.
struct ImageCells {
  std::vector<double> x, y;
  std::vector<int> type;
  int image = 0;  // output slot
};

void copy_into(const std::vector<double>& v, double* to) { std::copy(v.begin(), v.end(), to); }

void image_totals(ImageCells cells, const StreamOptions& options, const StreamOutput& output) {
  const std::size_t T = static_cast<std::size_t>(options.n_types);
  const std::size_t slot = static_cast<std::size_t>(cells.image);
  const std::size_t a_at = slot * T * T;
  const std::size_t b_at = options.any ? slot * T : slot * T * T;
  const std::size_t c_at = slot * T;
  const std::size_t n = cells.x.size();
  Dataset d(std::move(cells.x), std::move(cells.y), std::move(cells.type),
            {0, static_cast<int>(n)}, options.n_types);
  if (options.k >= 1) {
    check_allocation("k", "an index", saturating_product(n, static_cast<std::uint64_t>(options.k)),
                     sizeof(int));
    d.build_knn(options.k, 1);
    if (options.any) {
      copy_into(d.pair_neighbour_any_totals(true), output.a[0] + a_at);
      copy_into(d.self_any_expected(true), output.b[0] + b_at);
    } else {
      copy_into(d.pair_neighbour_totals(true), output.a[0] + a_at);
      copy_into(d.pair_neighbour_out_sq_totals(true), output.b[0] + b_at);
    }
    copy_into(d.self_variances(true, options.any, options.mode, options.sample),
              output.c[0] + c_at);
    return;
  }
  const Dataset::MultiRadiusTotals res =
      d.multi_radius_totals(options.radii, options.any, options.mode, options.sample);
  for (std::size_t k = 0; k < options.radii.size(); ++k) {
    copy_into(options.any ? res.any[k] : res.totals[k], output.a[k] + a_at);
    copy_into(options.any ? res.self_expected[k] : res.sq[k], output.b[k] + b_at);
    copy_into(res.self_var[k], output.c[k] + c_at);
  }
}

// Every gathered image on the worker pool; each worker moves its image's
// cells out, so they are released image by image.
void run_gathered(std::vector<ImageCells>& images, const StreamOptions& options,
                  const StreamOutput& output, int n_threads) {
  parallel_for(images.size(), n_threads, [&](std::size_t i, std::size_t) {
    image_totals(std::move(images[i]), options, output);
  });
}

[[noreturn]] void refuse_coordinates(std::uint64_t row) {
  throw std::invalid_argument("non-finite coordinates in row " + std::to_string(row + 1));
}

// A store indexes its rows with int.
void check_image_size(std::int64_t cells) {
  if (cells > std::numeric_limits<int>::max())
    throw std::invalid_argument("an image holds more than 2147483647 cells");
}

void append_row(ImageCells& cells, const CellColumns& columns, const CodeMaps& maps, int T,
                std::uint64_t row) {
  const double x = columns.x.real(row);
  const double y = columns.y.real(row);
  if (!std::isfinite(x) || !std::isfinite(y)) refuse_coordinates(row);
  cells.x.push_back(x);
  cells.y.push_back(y);
  cells.type.push_back(type_of_row(columns, maps, T, row));
}

void reserve(ImageCells& cells, std::int64_t count) {
  const std::size_t c = static_cast<std::size_t>(count);
  cells.x.reserve(c);
  cells.y.reserve(c);
  cells.type.reserve(c);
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

  std::vector<ImageCells> images(static_cast<std::size_t>(n_images));
  for (int i = 0; i < n_images; ++i) {
    ImageCells& cells = images[static_cast<std::size_t>(i)];
    cells.image = slot[i];
    cells.x.assign(x + offsets[i], x + offsets[i + 1]);
    cells.y.assign(y + offsets[i], y + offsets[i + 1]);
    cells.type.assign(type + offsets[i], type + offsets[i + 1]);
  }
  run_gathered(images, options, output, n_threads);
}

void stream_totals(const CellColumns& columns, const CodeMaps& maps, const StreamOptions& options,
                   const StreamOutput& output, int n_threads, std::int64_t max_cells) {
  check_stream_options(options, output);
  check_lengths(columns);
  check_image_count(maps);
  const std::uint64_t n = columns.x.n;
  const int B = maps.n_images;
  std::vector<std::int64_t> count(static_cast<std::size_t>(B), 0);
  for (std::uint64_t row = 0; row < n; ++row) ++count[static_cast<std::size_t>(image_of_row(columns, maps, row))];
  for (std::int64_t c : count) check_image_size(c);
  if (n == 0 && B == 0) return;

  const int T = options.n_types;
  std::vector<ImageCells> images;
  for (int start = 0; start < B;) {
    // The first image always belongs to its batch, whatever its size.
    int end = start + 1;
    std::int64_t cells = count[static_cast<std::size_t>(start)];
    while (end < B && cells + count[static_cast<std::size_t>(end)] <= max_cells)
      cells += count[static_cast<std::size_t>(end++)];
    images.assign(static_cast<std::size_t>(end - start), ImageCells());
    for (int m = start; m < end; ++m) {
      ImageCells& im = images[static_cast<std::size_t>(m - start)];
      im.image = m;
      reserve(im, count[static_cast<std::size_t>(m)]);
    }
    for (std::uint64_t row = 0; row < n; ++row) {
      const int m = image_of_row(columns, maps, row);
      if (m >= start && m < end)
        append_row(images[static_cast<std::size_t>(m - start)], columns, maps, T, row);
    }
    run_gathered(images, options, output, n_threads);
    start = end;
  }
}

void rows_totals(const CellColumns& columns, const CodeMaps& maps, const StreamOptions& options,
                 const StreamOutput& output, int n_threads) {
  check_stream_options(options, output);
  check_lengths(columns);
  check_image_count(maps);
  const std::uint64_t n = columns.x.n;
  std::vector<int> gathered_at(static_cast<std::size_t>(maps.n_images), -1);
  std::vector<ImageCells> images;
  std::vector<std::int64_t> count;
  for (std::uint64_t row = 0; row < n; ++row) {
    const int m = image_of_row(columns, maps, row);
    int& g = gathered_at[static_cast<std::size_t>(m)];
    if (g < 0) {
      g = static_cast<int>(images.size());
      images.emplace_back();
      images.back().image = m;
      count.push_back(0);
    }
    ++count[static_cast<std::size_t>(g)];
  }
  for (std::size_t g = 0; g < images.size(); ++g) {
    check_image_size(count[g]);
    reserve(images[g], count[g]);
  }
  const int T = options.n_types;
  for (std::uint64_t row = 0; row < n; ++row)
    append_row(images[static_cast<std::size_t>(gathered_at[static_cast<std::size_t>(
                   image_of_row(columns, maps, row))])],
               columns, maps, T, row);
  run_gathered(images, options, output, n_threads);
}

}  // namespace raravuzi
