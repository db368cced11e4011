// Image rows: per kept image an observed value O, its null expectation E, a
// scale n and a variance term v (estimate (O - E)/n, variance v/n^2). Every
// image-level test starts from them. Builders are pure and safe on workers.
#pragma once

#include <vector>

namespace raravuzi {

struct ImageRows {
  std::vector<int> img;  // 0-based image index in the input arrays
  std::vector<double> O;
  std::vector<double> E;
  std::vector<double> n;
  std::vector<double> v;
};

// a, b: per-image K x K blocks at m*K^2 (b of the allocation builder: K values
// per image); counts: m*K + t; weights: type-major t*B + m; self_var: m*K + t;
// keep: negative drops an image. Null pointers (empty vectors) mean "not given".
ImageRows allocation_image_rows(const double* a, const double* b, const double* counts,
                                int n_types, int n_images, int from, int to,
                                const double* weights, const double* self_var, const int* keep);
ImageRows allocation_image_rows(const std::vector<double>& a, const std::vector<double>& b,
                                const std::vector<double>& counts, int n_types, int n_images,
                                int from, int to, const std::vector<double>& weights,
                                const std::vector<double>& self_var, const std::vector<int>& keep);

ImageRows excess_image_rows(const double* a, const double* b, const double* counts, int n_types,
                            int n_images, int from, int to, bool self_excluded,
                            const double* weights, const double* self_var, const int* keep);
ImageRows excess_image_rows(const std::vector<double>& a, const std::vector<double>& b,
                            const std::vector<double>& counts, int n_types, int n_images, int from,
                            int to, bool self_excluded, const std::vector<double>& weights,
                            const std::vector<double>& self_var, const std::vector<int>& keep);

}  // namespace raravuzi
