// The routine of the monotone penalised fit: builds the problem from R's
// sufficient statistics and runs the core's search for the log smoothing
// parameters that minimise GCV (fitters/core/scam_search.h) in its two
// stages, with R's eigen() of the start Hessian between them.
#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/r/checks.h"
#include "shared/r/r_calls.h"
#include "fitters/core/scam_fit.h"
#include "fitters/core/scam_search.h"
#include "shared/size_checks.h"

namespace {

using raravuzi::ScamProblem;
using raravuzi::ScamSearchResult;
using Vec = std::vector<double>;

void check_at_least(R_xlen_t got, R_xlen_t want, const std::string& what, const char* unit) {
  if (got < want)
    raravuzi::refuse(what + " must have at least " + std::to_string(want) + " " + unit + ", not " +
                     std::to_string(got));
}

// The top-left p x p of an R matrix, row-major.
Vec top_left(const Rcpp::NumericMatrix& a, int p) {
  Vec out(static_cast<std::size_t>(p) * p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) out[static_cast<std::size_t>(i) * p + j] = a(i, j);
  return out;
}

// R's eigen(h, symmetric = TRUE), looked up by name from the global
// environment; every R call runs under unwind protection, so that an R error
// or a caught warning passes through unchanged. vectors is m x m row-major,
// column j the eigenvector of values[j].
void r_eigen(const Vec& h, int m, Vec& values, Vec& vectors) {
  auto hm = raravuzi::r_matrix<Rcpp::NumericMatrix>(m, m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) hm(i, j) = h[static_cast<std::size_t>(i) * m + j];
  Rcpp::Shield<SEXP> call(raravuzi::r_call([&] {
    SEXP fun = Rf_install("eigen");
    SEXP symmetric = Rf_install("symmetric");
    SEXP c = PROTECT(Rf_lang3(fun, hm, Rf_ScalarLogical(TRUE)));
    SET_TAG(CDDR(c), symmetric);
    UNPROTECT(1);
    return c;
  }));
  const auto res = raravuzi::as_r<Rcpp::List>(raravuzi::r_call([&] { return Rf_eval(call, R_GlobalEnv); }));
  const auto vals = raravuzi::as_r<Rcpp::NumericVector>(res["values"]);
  const auto vecs = raravuzi::as_r<Rcpp::NumericMatrix>(res["vectors"]);
  if (vals.size() < m)
    raravuzi::refuse("eigen() must return at least " + std::to_string(m) + " values, not " +
                     std::to_string(vals.size()));
  if (vecs.nrow() != m || vecs.ncol() != m)
    raravuzi::refuse("eigen() must return a " + std::to_string(m) + " x " + std::to_string(m) +
                     " matrix of vectors, not " + std::to_string(vecs.nrow()) + " x " +
                     std::to_string(vecs.ncol()));
  values.assign(vals.begin(), vals.begin() + m);
  vectors = top_left(vecs, m);
}

// The m x m matrices that live at once while R's eigen() runs and its result
// is read: the symmetrised finite-difference Hessian, the R copy handed to
// eigen(), eigen()'s own copy, its vectors, their reordered copy and ours
// (all doubles), and its mask of finite values.
raravuzi::AllocationNeed hessian_need(int m) {
  return {"penalties", "a smoothing-parameter Hessian",
          raravuzi::saturating_product(static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(m)),
          6 * sizeof(double) + sizeof(int)};
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List scamMonoFit(Rcpp::NumericMatrix xtx, Rcpp::NumericVector xty, double yy, int n_obs,
                       Rcpp::List penalties, Rcpp::LogicalVector mono,
                       Rcpp::NumericVector start_coef, Rcpp::IntegerVector block_first,
                       Rcpp::IntegerVector block_size) {
  const int p = xtx.nrow();
  const int m = penalties.size();
  check_at_least(xtx.ncol(), p, "xtx", "columns");
  check_at_least(xty.size(), p, "xty", "values");
  check_at_least(mono.size(), p, "mono", "values");
  check_at_least(start_coef.size(), p, "start_coef", "values");
  if (n_obs == NA_INTEGER || n_obs < 1) raravuzi::refuse("n_obs must be a positive integer");
  raravuzi::check_length(block_first.size(), m, "block_first");
  raravuzi::check_length(block_size.size(), m, "block_size");

  // Checked first, copied once their sizes are known: a list may repeat one
  // matrix many times.
  std::vector<Rcpp::NumericMatrix> given;
  given.reserve(static_cast<std::size_t>(std::max(m, 0)));
  for (int k = 0; k < m; ++k) {
    const auto s = raravuzi::as_r<Rcpp::NumericMatrix>(penalties[k]);
    if (s.nrow() < p || s.ncol() < p)
      raravuzi::refuse("penalties[[" + std::to_string(k + 1) + "]] must be at least " +
                       std::to_string(p) + " x " + std::to_string(p) + ", not " +
                       std::to_string(s.nrow()) + " x " + std::to_string(s.ncol()));
    given.push_back(s);
  }
  for (int k = 0; k < m; ++k) {
    if (block_first[k] == NA_INTEGER || block_size[k] == NA_INTEGER)
      raravuzi::refuse("block " + std::to_string(k + 1) + " has an NA first index or size");
    // A block of size 0 or less has no coefficients and gives a NaN start.
    if (block_size[k] <= 0) continue;
    if (block_first[k] < 0 || block_first[k] >= p ||
        static_cast<std::int64_t>(block_first[k]) + block_size[k] > p)
      raravuzi::refuse("block " + std::to_string(k + 1) + " (first " +
                       std::to_string(block_first[k]) + ", size " + std::to_string(block_size[k]) +
                       ") reaches outside the " + std::to_string(p) + " coefficients");
  }
  // The fit holds a copy of X'X and of every penalty, and 9 more p x p
  // matrices while it scores a point.
  const std::uint64_t pp = raravuzi::saturating_product(static_cast<std::uint64_t>(p),
                                                       static_cast<std::uint64_t>(p));
  const raravuzi::AllocationNeed working{
      "xtx, penalties", "working matrices",
      raravuzi::saturating_product(static_cast<std::uint64_t>(m) + 10, pp), sizeof(double)};
  raravuzi::check_allocation(working);
  raravuzi::check_allocation(hessian_need(m));

  ScamProblem prob;
  prob.n_coef = p;
  prob.n_obs = n_obs;
  prob.yy = yy;
  // What the checks let through and still fails is blamed on the larger need.
  const ScamSearchResult found = raravuzi::refusing_bad_alloc_of_larger(working, hessian_need(m), [&] {
    prob.xtx = top_left(xtx, p);
    prob.xty.assign(xty.begin(), xty.end());
    for (const Rcpp::NumericMatrix& s : given) prob.penalties.push_back(top_left(s, p));
    // The low byte of R's logical: TRUE is 1, FALSE and NA are 0.
    prob.mono.resize(p);
    for (int i = 0; i < p; ++i) prob.mono[i] = static_cast<char>(mono[i] & 0xff);
    raravuzi::ScamSearchStart start = raravuzi::scam_search_start(
        std::move(prob), Vec(start_coef.begin(), start_coef.begin() + p),
        std::vector<int>(block_first.begin(), block_first.end()),
        std::vector<int>(block_size.begin(), block_size.end()));
    // R's eigen() runs between the two stages, with no core frame beneath it.
    Vec values, vectors;
    if (start.ok && m > 0) r_eigen(start.hessian, m, values, vectors);
    return raravuzi::scam_search_finish(std::move(start), values, vectors);
  });
  if (!found.ok) return raravuzi::named_list({{"ok", raravuzi::r_flag(false)}});
  return raravuzi::named_list({{"ok", raravuzi::r_flag(true)},
                               {"coef", raravuzi::r_vector<Rcpp::NumericVector>(found.coef)},
                               {"rho", raravuzi::r_vector<Rcpp::NumericVector>(found.rho)},
                               {"gcv", raravuzi::r_scalar(found.gcv)}});
}
