// Per-image neighbour totals computed straight from cell columns: the cells
// of a few consecutive images at a time are copied into a small store, the
// store's queries run on it on worker threads, and each image's results go to
// its slots of caller-owned arrays. The queries see every image alone, so the
// results equal those of one store holding every image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/cell_columns.h"
#include "shared/modes.h"

namespace raravuzi {

struct StreamOptions {
  std::vector<double> radii;  // radius mode, increasing
  int k = 0;                  // k >= 1: the k-nearest-neighbour set alone
  bool any = false;           // at-least-one counts instead of plain counts
  int n_types = 0;
  VarianceMode mode = VarianceMode::exact;  // variance options of Dataset::self_variances
  int sample = 0;
};

// One pointer per result set (a radius, or the k-NN set) into zero-filled
// arrays owned by the caller. Image slot s writes a + s*T^2, b + s*T (any) or
// b + s*T^2, and c + s*T.
struct StreamOutput {
  std::vector<double*> a, b, c;
};

// Number of result sets: 1 with k >= 1, else one per radius. Refuses no types
// ("no cell types") and neither radius nor k ("give a radius or k").
std::size_t stream_sets(const StreamOptions& options);

// stream_sets, then one output pointer per set in each of a, b and c.
void check_stream_options(const StreamOptions& options, const StreamOutput& output);

// Images grouped by offsets (n_images + 1 entries, offsets[n_images] rows of
// x, y and 0-based type); image i goes to output slot slot[i]. The input is
// read only on the calling thread. The slots must be distinct: images run on
// different workers, so two images that share a slot write it at once.
void batch_totals(const double* x, const double* y, const int* type, const int* offsets,
                  int n_images, const int* slot, const StreamOptions& options,
                  const StreamOutput& output, int n_threads);

// Every image index of the table, in batches of images holding at most
// max_cells cells (an image larger than that forms a batch of its own); the
// columns and maps are read only on the calling thread.
void stream_totals(const CellColumns& columns, const CodeMaps& maps, const StreamOptions& options,
                   const StreamOutput& output, int n_threads, std::int64_t max_cells);

// stream_totals in one batch; images without rows are left untouched.
void rows_totals(const CellColumns& columns, const CodeMaps& maps, const StreamOptions& options,
                 const StreamOutput& output, int n_threads);

}  // namespace raravuzi
