// R routines of the L-function: one point pattern straight to its core
// (inhomLCpp), and the per-image summaries of a whole cell table on worker
// threads (getPairwiseCpp).
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "shared/r/r_calls.h"
#include "shared/size_checks.h"
#include "shared/worker_pool.h"
#include "pairwise/core/l_function.h"
#include "pairwise/core/pairwise_image.h"
#include "pairwise/pairwise_args.h"

using namespace raravuzi;

namespace {

using raravuzi::saturating_product;

// Values of the count tables the L-function core holds at once for e radius
// bins: the K x K summary and its e per-bin accumulators.
std::uint64_t type_pair_tables(std::uint64_t e, int K) {
  const std::uint64_t k = static_cast<std::uint64_t>(K);
  // Computes (e + 1)·K², saturating. Example: e = 4 bins and K = 3 give 5 · 9 = 45 values.
  return saturating_product(e + 1, saturating_product(k, k));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix inhomLCpp(Rcpp::NumericVector x, Rcpp::NumericVector y, Rcpp::IntegerVector type,
                              int nTypes, Rcpp::NumericVector radii, Rcpp::NumericVector binRadii,
                              Rcpp::LogicalVector fromFlag, Rcpp::LogicalVector toFlag,
                              Rcpp::NumericVector pointWeight, Rcpp::NumericVector intensity,
                              double area, Rcpp::NumericMatrix edgeFraction, SEXP edgeCorrect) {
  const bool edge = raravuzi::flag(edgeCorrect, "edgeCorrect");
  const int K = type_count(nTypes);
  const R_xlen_t n = x.size();
  // The core takes the point count as an int.
  if (n > INT_MAX) refuse("x has more points than the core can count");
  at_least(y.size(), n, "y");
  check_finite(x.begin(), n, "x");
  check_finite(y.begin(), n, "y");
  const std::vector<int> types = zero_based(type, n, K, "type");
  check_finite(radii.begin(), radii.size(), "radii");
  // The grid's first radius opens the first bin, so n radii bound n − 1 bins. Zero or one radius
  // gives no bins.
  const R_xlen_t e = radii.size() > 0 ? radii.size() - 1 : 0;
  at_least(binRadii.size(), e, "binRadii");
  const std::vector<char> from = type_flags(fromFlag, K, "fromFlag");
  const std::vector<char> to = type_flags(toFlag, K, "toFlag");
  at_least(pointWeight.size(), n, "pointWeight");
  at_least(intensity.size(), K, "intensity");
  // The core reads the fraction of point i in bin k at i + n·k, so it needs all n rows and the
  // first e columns.
  if (edge && (edgeFraction.nrow() != n || edgeFraction.ncol() < e))
    refuse("edgeFraction must have " + std::to_string(n) + " rows and at least " +
           std::to_string(e) + " columns, not " + std::to_string(edgeFraction.nrow()) + " x " +
           std::to_string(edgeFraction.ncol()));

  // The K x K result, indexed from + K · to.
  const std::uint64_t KK = saturating_product(static_cast<std::uint64_t>(K), static_cast<std::uint64_t>(K));
  raravuzi::check_allocation("nTypes", "a result", KK, sizeof(double));
  const raravuzi::AllocationNeed tables{"nTypes", "type-pair tables",
                                        type_pair_tables(static_cast<std::uint64_t>(e), K),
                                        sizeof(double)};
  raravuzi::check_allocation(tables);
  // Under edge correction the core keeps the inverse of every fraction.
  const raravuzi::AllocationNeed fractions{
      "radii", "edge fractions",
      edge ? saturating_product(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(e)) : 0,
      sizeof(double)};
  raravuzi::check_allocation(fractions);

  const std::vector<double> r(radii.begin(), radii.end());
  const std::vector<double> br(binRadii.begin(), binRadii.end());
  // Only the first K intensities are passed, one per type.
  const std::vector<double> lambda(intensity.begin(), intensity.begin() + K);
  auto out = raravuzi::r_matrix<Rcpp::NumericMatrix>(K, K);
  // A bad_alloc inside the core is reported against whichever of the two needs is larger.
  raravuzi::refusing_bad_alloc_of_larger(tables, fractions, [&] {
    // The core reads edgeFraction only when edge is set, so a null pointer is passed otherwise.
    talvo::inhomLCore(x.begin(), y.begin(), types.data(), static_cast<int>(n), K, r, br, from, to,
                      pointWeight.begin(), lambda, area, edge ? edgeFraction.begin() : nullptr,
                      edge, out.begin());
  });
  // The core marks undefined summaries with NaN; R receives them as NA.
  for (double& v : out)
    if (std::isnan(v)) v = NA_REAL;
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix getPairwiseCpp(Rcpp::NumericVector x, Rcpp::NumericVector y,
                                   Rcpp::IntegerVector type, Rcpp::IntegerVector imageOffsets,
                                   int nTypes, Rcpp::NumericVector radii, SEXP rectWindow,
                                   Rcpp::LogicalVector fromFlag, Rcpp::LogicalVector toFlag,
                                   Rcpp::IntegerVector pairFrom, Rcpp::IntegerVector pairTo,
                                   SEXP edgeCorrect, SEXP fillAbsent, int nCores,
                                   SEXP memberRowptr, SEXP memberType, SEXP memberWeight) {
  talvo::PairwiseContext ctx;
  ctx.rectWindow = raravuzi::flag(rectWindow, "rectWindow");
  ctx.edgeCorrect = raravuzi::flag(edgeCorrect, "edgeCorrect");
  ctx.fillAbsent = raravuzi::flag(fillAbsent, "fillAbsent");
  const int K = ctx.nTypes = type_count(nTypes);
  const R_xlen_t n = x.size();
  if (n > INT_MAX) refuse("x has more cells than the core can count");
  at_least(y.size(), n, "y");
  check_finite(x.begin(), n, "x");
  check_finite(y.begin(), n, "y");
  // The workers read these pointers straight from the R vectors, which must outlive the parallel
  // loop.
  ctx.x = x.begin();
  ctx.y = y.begin();
  ctx.imageOffsets = offsets(imageOffsets, 1, n, "imageOffsets");
  check_finite(radii.begin(), radii.size(), "radii");
  ctx.radii.assign(radii.begin(), radii.end());
  // pairwise_image_stats relies on ascending radii to keep its clipped grid ascending.
  std::sort(ctx.radii.begin(), ctx.radii.end());
  ctx.fromFlag = type_flags(fromFlag, K, "fromFlag");
  ctx.toFlag = type_flags(toFlag, K, "toFlag");
  const R_xlen_t nPairs = pairFrom.size();
  ctx.pairFrom = zero_based(pairFrom, nPairs, K, "pairFrom");
  ctx.pairTo = zero_based(pairTo, nPairs, K, "pairTo");

  // A non-NULL memberRowptr selects soft membership. type is then never read and stays empty.
  ctx.softMembership = !Rf_isNull(memberRowptr);
  if (ctx.softMembership) {
    const auto rowptr = raravuzi::as_r<Rcpp::IntegerVector>(memberRowptr);
    const auto mtype = raravuzi::as_r<Rcpp::IntegerVector>(memberType);
    const auto mweight = raravuzi::as_r<Rcpp::NumericVector>(memberWeight);
    // One offset per cell plus one, indexing into memberType and memberWeight.
    ctx.memberRowptr = offsets(rowptr, n + 1, mtype.size(), "memberRowptr");
    ctx.memberType = zero_based(mtype, mtype.size(), K, "memberType");
    raravuzi::check_length(mweight.size(), mtype.size(), "memberWeight");
    ctx.memberWeight.assign(mweight.begin(), mweight.end());
  } else {
    ctx.type = zero_based(type, n, K, "type");
  }

  const std::size_t B = ctx.imageOffsets.size() - 1;
  const std::size_t P = static_cast<std::size_t>(nPairs);
  // B x P column-major. Image m writes entries m, m + B, ..., which is row m of the returned
  // matrix.
  std::vector<double> buffer = result_buffer(B, P, 0.0);
  // Without pairs an image has nothing to write, and its column pointer
  // would point into an empty buffer.
  if (!buffer.empty()) {
    // Every worker that meets an image of two cells or more may reach the
    // core: K x K tables per radius bin, and the fractions of its cells per
    // bin. An image has at most one bin per distinct radius other than 0.
    std::uint64_t bins = 0;
    // Counts distinct nonzero radii in the sorted list. Example: {0, 5, 5, 10} gives 2 bins. An
    // image can only clip these into fewer bins.
    for (std::size_t i = 0; i < ctx.radii.size(); ++i)
      if (ctx.radii[i] != 0 && (i == 0 || ctx.radii[i] != ctx.radii[i - 1])) ++bins;
    // With no bins, no image reaches the core, so no worker needs tables.
    const BusyWorkers busy = bins == 0 ? BusyWorkers{} : busy_workers(ctx.imageOffsets, 2, nCores);
    const raravuzi::AllocationNeed tables{"nTypes", "type-pair tables",
                                          saturating_product(busy.workers, type_pair_tables(bins, K)),
                                          sizeof(double)};
    raravuzi::check_allocation(tables);
    // Under edge correction the core keeps their inverses too.
    const raravuzi::AllocationNeed fractions{
        "radii", "edge fractions",
        saturating_product(busy.workers, saturating_product(busy.largest, bins)),
        (ctx.edgeCorrect ? 2 : 1) * sizeof(double)};
    raravuzi::check_allocation(fractions);
    raravuzi::refusing_bad_alloc_of_larger(tables, fractions, [&] {
      // Each image writes only its own row, so workers share the buffer without overlapping.
      raravuzi::parallel_for(B, nCores, [&](std::size_t m, std::size_t) {
        talvo::pairwise_image_stats(ctx, m, buffer.data() + m, B, NA_REAL);
      });
    });
  }
  // The buffer's column-major layout matches the R matrix, so a flat copy suffices.
  auto out = raravuzi::r_matrix<Rcpp::NumericMatrix>(static_cast<int>(B), static_cast<int>(P));
  std::copy(buffer.begin(), buffer.end(), out.begin());
  return out;
}
