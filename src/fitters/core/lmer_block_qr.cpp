// Householder triangularisation of a block of rows stacked under an upper
// triangular R.
#include "fitters/core/lmer_block_qr.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace raravuzi {

namespace {

// Rows per block: enough that refolding the R above them costs little.
constexpr Eigen::Index kBlockRows = 512;

using Strided = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using StridedRow = Eigen::Map<Eigen::RowVectorXd, 0, Eigen::InnerStride<>>;

}  // namespace

BlockQr block_qr(std::size_t cols, std::size_t rows) {
  BlockQr q;
  q.cols = static_cast<Eigen::Index>(cols);
  q.block = std::max<Eigen::Index>(
      1, static_cast<Eigen::Index>(std::min(rows, static_cast<std::size_t>(kBlockRows))));
  q.stack = Eigen::MatrixXd::Zero(q.cols + q.block, q.cols);
  q.scratch.resize(q.cols);
  return q;
}

// Not Eigen's QR: below the diagonal the R is 0 and each reflection keeps it
// so, so reflection k acts on row k of the R and the new rows only, never on
// the rest of the R that a dense QR of the stack would sweep.
void fold(BlockQr& q) {
  if (q.filled == 0) return;
  const Eigen::Index c = q.cols, ld = q.stack.rows(), m = q.filled;
  double* a = q.stack.data();
  for (Eigen::Index k = 0; k < c; ++k) {
    Eigen::Map<Eigen::VectorXd> v(a + k * ld + c, m);
    const double tail = v.squaredNorm();
    if (tail <= std::numeric_limits<double>::min()) continue;  // nothing to reflect
    double& top = a[k * ld + k];
    const double c0 = top;
    double beta = std::sqrt(c0 * c0 + tail);
    if (c0 >= 0.0) beta = -beta;
    v *= 1.0 / (c0 - beta);
    const double tau = (beta - c0) / beta;
    top = beta;
    const Eigen::Index later = c - k - 1;
    if (later == 0) continue;
    // Row k of the R beside the new rows, for the columns after k.
    StridedRow r_row(a + (k + 1) * ld + k, later, Eigen::InnerStride<>(ld));
    Strided rows(a + (k + 1) * ld + c, m, later, Eigen::OuterStride<>(ld));
    auto w = q.scratch.head(later);
    w.noalias() = rows.transpose() * v;
    w += r_row.transpose();
    w *= tau;
    r_row -= w.transpose();
    rows.noalias() -= v * w.transpose();
  }
  q.filled = 0;
}

Eigen::MatrixXd finish(BlockQr& q) {
  fold(q);
  return q.stack.topRows(q.cols).triangularView<Eigen::Upper>();
}

}  // namespace raravuzi
