// R routines of the L-function: one point pattern straight to its core
// (inhomLCpp), and the per-image summaries of a whole cell table on worker
// threads (getPairwiseCpp).
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "../index/worker_pool.h"
#include "core/l_function.h"
#include "core/pairwise_image.h"
#include "pairwise_args.h"

using namespace talvo_r;

// [[Rcpp::export]]
Rcpp::NumericMatrix inhomLCpp(Rcpp::NumericVector x, Rcpp::NumericVector y, Rcpp::IntegerVector type,
                              int nTypes, Rcpp::NumericVector radii, Rcpp::NumericVector binRadii,
                              Rcpp::LogicalVector fromFlag, Rcpp::LogicalVector toFlag,
                              Rcpp::NumericVector pointWeight, Rcpp::NumericVector intensity,
                              double area, Rcpp::NumericMatrix edgeFraction, SEXP edgeCorrect) {
  const bool edge = raravuzi::flag(edgeCorrect, "edgeCorrect");
  const int K = type_count(nTypes);
  const R_xlen_t n = x.size();
  if (n > INT_MAX) refuse("x has more points than the core can count");
  at_least(y.size(), n, "y");
  check_finite(x.begin(), n, "x");
  check_finite(y.begin(), n, "y");
  const std::vector<int> types = zero_based(type, n, K, "type");
  check_finite(radii.begin(), radii.size(), "radii");
  const R_xlen_t e = radii.size() > 0 ? radii.size() - 1 : 0;
  at_least(binRadii.size(), e, "binRadii");
  const std::vector<char> from = type_flags(fromFlag, K, "fromFlag");
  const std::vector<char> to = type_flags(toFlag, K, "toFlag");
  at_least(pointWeight.size(), n, "pointWeight");
  at_least(intensity.size(), K, "intensity");
  if (edge && (edgeFraction.nrow() != n || edgeFraction.ncol() < e))
    refuse("edgeFraction must have " + std::to_string(n) + " rows and at least " +
           std::to_string(e) + " columns, not " + std::to_string(edgeFraction.nrow()) + " x " +
           std::to_string(edgeFraction.ncol()));

  const std::vector<double> r(radii.begin(), radii.end());
  const std::vector<double> br(binRadii.begin(), binRadii.end());
  const std::vector<double> lambda(intensity.begin(), intensity.begin() + K);
  Rcpp::NumericMatrix out(K, K);
  talvo::inhomLCore(x.begin(), y.begin(), types.data(), static_cast<int>(n), K, r, br, from, to,
                    pointWeight.begin(), lambda, area, edge ? edgeFraction.begin() : nullptr,
                    edge, out.begin());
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
  ctx.x = x.begin();
  ctx.y = y.begin();
  ctx.imageOffsets = offsets(imageOffsets, 1, n, "imageOffsets");
  check_finite(radii.begin(), radii.size(), "radii");
  ctx.radii.assign(radii.begin(), radii.end());
  std::sort(ctx.radii.begin(), ctx.radii.end());
  ctx.fromFlag = type_flags(fromFlag, K, "fromFlag");
  ctx.toFlag = type_flags(toFlag, K, "toFlag");
  const R_xlen_t nPairs = pairFrom.size();
  ctx.pairFrom = zero_based(pairFrom, nPairs, K, "pairFrom");
  ctx.pairTo = zero_based(pairTo, nPairs, K, "pairTo");

  ctx.softMembership = !Rf_isNull(memberRowptr);
  if (ctx.softMembership) {
    const Rcpp::IntegerVector rowptr(memberRowptr);
    const auto mtype = Rcpp::as<Rcpp::IntegerVector>(memberType);
    const auto mweight = Rcpp::as<Rcpp::NumericVector>(memberWeight);
    ctx.memberRowptr = offsets(rowptr, n + 1, mtype.size(), "memberRowptr");
    ctx.memberType = zero_based(mtype, mtype.size(), K, "memberType");
    raravuzi::check_length(mweight.size(), mtype.size(), "memberWeight");
    ctx.memberWeight.assign(mweight.begin(), mweight.end());
  } else {
    ctx.type = zero_based(type, n, K, "type");
  }

  const std::size_t B = ctx.imageOffsets.size() - 1;
  const std::size_t P = static_cast<std::size_t>(nPairs);
  std::vector<double> buffer(B * P, 0.0);
  raravuzi::parallel_for(B, nCores, [&](std::size_t m, std::size_t) {
    talvo::pairwise_image_stats(ctx, m, buffer.data() + m, B, NA_REAL);
  });
  Rcpp::NumericMatrix out(static_cast<int>(B), static_cast<int>(P));
  std::copy(buffer.begin(), buffer.end(), out.begin());
  return out;
}
