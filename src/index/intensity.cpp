// Inverse-intensity weights (one over a disc-kernel estimate of each cell's
// own-type intensity, floored and normalised per image and type) and the
// context type set with its per-cell counts and areas.
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "index/dataset.h"
#include "index/radius_index.h"

namespace raravuzi {

namespace {
constexpr double kPi = 3.141592653589793;
}

void Dataset::build_intensity(double sigma, double min_lambda, Window window) {
  if (!(sigma > 0)) throw std::invalid_argument("sigma must be positive");
  if (!(min_lambda > 0)) throw std::invalid_argument("min_lambda must be positive");
  std::vector<WindowGeometry> win = make_windows(window);
  // A grid at the kernel radius for this call only; the radius index stays.
  std::vector<Grid> g;
  std::vector<int> bins, st, si;
  std::vector<double> sx, sy;
  build_grid(sigma, g, bins, sx, sy, st, si);

  const std::size_t T = static_cast<std::size_t>(n_types);
  const int B = n_images();
  std::vector<double> w(x.size(), 0.0);
  for (int m = 0; m < B; ++m) {
    const WindowGeometry& wm = win[static_cast<std::size_t>(m)];
    for (std::size_t t = 0; t < T; ++t) {
      const int lo = type_start[static_cast<std::size_t>(m) * T + t];
      const int hi = type_start[static_cast<std::size_t>(m) * T + t + 1];
      if (hi == lo) continue;
      const double n_mt = static_cast<double>(hi - lo);
      const double floor = min_lambda * n_mt / wm.area;
      double sum = 0;
      for (int q = lo; q < hi; ++q) {
        const std::size_t i = static_cast<std::size_t>(order[static_cast<std::size_t>(q)]);
        long long found = 0;
        for_each_radius_neighbour_of_type(g[static_cast<std::size_t>(m)], bins.data(), sx.data(),
                                          sy.data(), st.data(), static_cast<int>(t), sigma, x[i],
                                          y[i], [&](std::size_t, double) { ++found; });
        // The cell finds itself at distance 0; other cells at its point stay.
        const double lambda = static_cast<double>(found - 1) / wm.disc_area(x[i], y[i], sigma);
        w[i] = 1.0 / (floor > lambda ? floor : lambda);
        sum += w[i];
      }
      const double mean = sum / n_mt;
      for (int q = lo; q < hi; ++q) w[static_cast<std::size_t>(order[static_cast<std::size_t>(q)])] /= mean;
    }
  }
  windows.swap(win);
  inverse_intensity.swap(w);
}

void Dataset::build_context(const std::vector<int>& types, Window window, bool edge) {
  // Every code is checked before anything changes, so that a refused call
  // cannot leave a type set that no longer matches the counts.
  for (int code : types)
    if (code < 0 || code >= n_types)
      throw std::invalid_argument("context cell type code out of range");
  std::vector<unsigned char> ctx(static_cast<std::size_t>(n_types), 0);
  for (int code : types) ctx[static_cast<std::size_t>(code)] = 1;

  std::vector<int> counts;
  std::vector<double> areas;
  std::vector<WindowGeometry> win;
  const bool indexed = !grids.empty();
  if (indexed) {
    if (edge) win = make_windows(window);
    const std::size_t n = x.size();
    counts.assign(n, 0);
    areas.assign(n, kPi * radius * radius);
    const int B = n_images();
    for (int m = 0; m < B; ++m) {
      for (int i = image_offsets[m]; i < image_offsets[m + 1]; ++i) {
        const std::size_t row = static_cast<std::size_t>(i);
        int c = 0;
        // No self test: a context cell counts itself.
        for_each_radius_neighbour(*this, m, x[row], y[row], [&](std::size_t p, double) {
          c += ctx[static_cast<std::size_t>(sorted_type[p])];
        });
        counts[row] = c;
        if (edge) areas[row] = win[static_cast<std::size_t>(m)].disc_area(x[row], y[row], radius);
      }
    }
  }
  in_context.swap(ctx);
  context_count.swap(counts);
  context_area.swap(areas);
  if (indexed && edge) windows.swap(win);
}

}  // namespace raravuzi
