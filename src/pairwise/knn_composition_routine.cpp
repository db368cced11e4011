// R routine of the k-NN composition ratios, image by image on worker threads.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shared/r/r_calls.h"
#include "shared/size_checks.h"
#include "shared/worker_pool.h"
#include "pairwise/core/knn_composition.h"
#include "pairwise/pairwise_args.h"
#include "shared/knn_sweep.h"

using namespace raravuzi;

// [[Rcpp::export]]
Rcpp::NumericMatrix getPairwisePropCpp(Rcpp::NumericVector x, Rcpp::NumericVector y,
                                       Rcpp::IntegerVector type, Rcpp::IntegerVector imageOffsets,
                                       int nTypes, int k, Rcpp::IntegerVector pairFrom,
                                       Rcpp::IntegerVector pairTo, SEXP zeroFill, int nCores) {
  talvo::PairwisePropContext ctx;
  ctx.zeroFill = raravuzi::flag(zeroFill, "zeroFill");
  ctx.nTypes = type_count(nTypes);
  raravuzi::check_knn_arguments(k, 1);
  ctx.k = k;
  const R_xlen_t n = x.size();
  at_least(y.size(), n, "y");
  check_finite(x.begin(), n, "x");
  check_finite(y.begin(), n, "y");
  ctx.x.assign(x.begin(), x.end());
  ctx.y.assign(y.begin(), y.begin() + n);
  ctx.type = zero_based(type, n, ctx.nTypes, "type");
  ctx.imageOffsets = offsets(imageOffsets, 1, n, "imageOffsets");
  ctx.nPairs = static_cast<std::size_t>(pairFrom.size());
  ctx.pairFrom = zero_based(pairFrom, pairFrom.size(), ctx.nTypes, "pairFrom", true);
  ctx.pairTo = zero_based(pairTo, pairFrom.size(), ctx.nTypes, "pairTo", true);
  ctx.B = ctx.imageOffsets.size() - 1;
  ctx.out = result_buffer(ctx.B, ctx.nPairs, NA_REAL);

  // Every worker that meets an image of more than k cells holds its k
  // neighbours per cell, a K x K table of neighbour counts and K cell counts.
  const BusyWorkers busy = busy_workers(ctx.imageOffsets, static_cast<std::int64_t>(k) + 1, nCores);
  const std::uint64_t K = static_cast<std::uint64_t>(ctx.nTypes);
  const raravuzi::AllocationNeed tables{
      "nTypes", "count tables",
      raravuzi::saturating_product(busy.workers, raravuzi::saturating_product(K, K + 1)),
      sizeof(double)};
  raravuzi::check_allocation(tables);
  const raravuzi::AllocationNeed lists{
      "k", "an index",
      raravuzi::saturating_product(busy.workers * busy.largest, static_cast<std::uint64_t>(k)),
      sizeof(int)};
  raravuzi::check_allocation(lists);

  // What the checks let through and still fails is blamed on the larger need.
  std::vector<talvo::PairwisePropScratch> scratch(raravuzi::pool_workers(ctx.B, nCores));
  raravuzi::refusing_bad_alloc_of_larger(tables, lists, [&] {
    raravuzi::parallel_for(ctx.B, nCores, [&](std::size_t m, std::size_t worker) {
      talvo::pairwise_prop_image(ctx, m, scratch[worker]);
    });
  });
  auto out = raravuzi::r_matrix<Rcpp::NumericMatrix>(static_cast<int>(ctx.B), static_cast<int>(ctx.nPairs));
  std::copy(ctx.out.begin(), ctx.out.end(), out.begin());
  return out;
}
