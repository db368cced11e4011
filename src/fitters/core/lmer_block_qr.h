// R of a tall matrix given row by row, as the REML fit's pass over the rows
// feeds it: the rows are gathered in blocks under the R so far, and each full
// block is folded into the R by Householder reflections. The buffer is owned
// by the caller and reused for every block of the pass.
#pragma once

#include <cstddef>

#include "shared/eigen.h"

namespace raravuzi {

struct BlockQr {
  Eigen::Index cols = 0;
  Eigen::Index block = 0;   // rows per block
  Eigen::Index filled = 0;  // rows below the R in the buffer
  Eigen::MatrixXd stack;    // (cols + block) x cols, the R on top
  Eigen::VectorXd scratch;  // cols: one reflection's weights on the later columns
};

// For at most `rows` rows, so that a small fit sizes a small buffer.
BlockQr block_qr(std::size_t cols, std::size_t rows);

// Folds the rows below the R into it.
void fold(BlockQr& q);

// The next row to fill, as its first element; element j lies at row_stride(q) * j.
inline double* next_row(BlockQr& q) {
  if (q.filled == q.block) fold(q);
  return q.stack.data() + q.cols + q.filled++;
}

inline std::size_t row_stride(const BlockQr& q) { return static_cast<std::size_t>(q.stack.rows()); }

// The upper triangular R (cols x cols) of every row given.
Eigen::MatrixXd finish(BlockQr& q);

}  // namespace raravuzi
