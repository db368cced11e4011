/*
 * Fills image m's row of out: the image's cells are the slice imageOffsets[m] to imageOffsets[m +
 * 1] of ctx's arrays, knn_segment writes their neighbours into the worker's scratch, and tallies
 * of cells per type and of neighbour types per from type give each pair's ratio at out[m + B * j].
 */
#include "pairwise/core/knn_composition.h"

#include <algorithm>

namespace talvo {

void pairwise_prop_image(PairwisePropContext& ctx, std::size_t m, PairwisePropScratch& sc) {
  const int s = ctx.imageOffsets[m];
  const int nm = ctx.imageOffsets[m + 1] - s;
  const int k = ctx.k;
  // When k >= nm this returns before any search, leaving the row untouched.
  if (k >= nm) return;
  const std::size_t ks = static_cast<std::size_t>(k);
  const std::size_t us = static_cast<std::size_t>(s);
  sc.neighbours.resize(static_cast<std::size_t>(nm) * ks);
  // Positions within the image: first row 0.
  raravuzi::knn_segment(ctx.x.data() + us, ctx.y.data() + us, nm, k, 0, sc.neighbours.data(),
                        sc.knn);

  const std::size_t K = static_cast<std::size_t>(ctx.nTypes);
  sc.counts.assign(K * K, 0.0);
  sc.cells.assign(K, 0);
  const int* type = ctx.type.data() + us;
  for (std::size_t i = 0; i < static_cast<std::size_t>(nm); ++i) {
    const std::size_t a = static_cast<std::size_t>(type[i]);
    ++sc.cells[a];
    for (std::size_t q = 0; q < ks; ++q) {
      const int nb = sc.neighbours[i * ks + q];
      // A slot stays empty only when no finite distance reached it.
      if (nb >= 0) sc.counts[K * a + static_cast<std::size_t>(type[nb])] += 1;
    }
  }

  for (std::size_t j = 0; j < ctx.nPairs; ++j) {
    const int f = ctx.pairFrom[j], t = ctx.pairTo[j];
    if (t < 0) continue;
    const int ct = sc.cells[static_cast<std::size_t>(t)];
    if (ct == 0) continue;
    double& v = ctx.out[m + ctx.B * j];
    const int cf = f < 0 ? 0 : sc.cells[static_cast<std::size_t>(f)];
    if (cf == 0 || ct == nm) {
      if (ctx.zeroFill) v = 0;
      continue;
    }
    // With 4 from-cells holding 6 to-type neighbours, k = 3 and 10 of 50 cells of the to type,
    // this gives (6 / 4) / 3 = 0.5 over 0.2, so 2.5.
    v = ((sc.counts[K * static_cast<std::size_t>(f) + static_cast<std::size_t>(t)] / cf) / k) /
        (static_cast<double>(ct) / nm);
  }
}

}  // namespace talvo
