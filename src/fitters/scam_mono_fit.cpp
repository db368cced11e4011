// The routine of the monotone penalised fit: builds the problem from R's
// sufficient statistics, then chooses the log smoothing parameters by
// minimising GCV with a quasi-Newton search (inverse BFGS with an active set),
// started from a finite-difference Hessian whose eigen decomposition R makes.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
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

using raravuzi::ScamBasis;
using raravuzi::ScamProblem;
using raravuzi::ScamScore;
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

// A score the search may stand on: converged, with a finite GCV (n - edf = 0
// makes it infinite or NaN).
bool usable(const ScamScore& s) { return s.ok && std::isfinite(s.gcv); }

// What the search found; not ok where the fit or the search failed.
struct Outcome {
  bool ok = false;
  Vec coef, rho;
  double gcv = 0.0;
};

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

double dot(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double max_abs_rho(const Vec& rho) {
  double r = 1.0;
  for (double x : rho) r = std::max(r, std::fabs(x));
  return r;
}

// Smoothing parameter i is active when its gradient is above thr.
std::vector<char> active_set(const Vec& g, double thr) {
  std::vector<char> active(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) active[i] = std::fabs(g[i]) > thr;
  return active;
}

bool none(const std::vector<char>& flags) {
  return std::none_of(flags.begin(), flags.end(), [](char c) { return c != 0; });
}

Outcome outcome(const ScamScore& score, const ScamBasis& basis, const Vec& rho, double gcv) {
  Outcome out;
  if (!std::isfinite(gcv)) return out;
  out.ok = true;
  out.coef = score.fit.coef;
  raravuzi::scam_from_basis(basis, out.coef);
  out.rho = rho;
  out.gcv = gcv;
  return out;
}

// The m x m matrices that live at once while R's eigen() runs: the
// finite-difference Hessian, its symmetric part, the R copy handed to
// eigen(), eigen()'s own copy, its vectors and their reordered copy (all
// doubles), and its mask of finite values.
raravuzi::AllocationNeed hessian_need(int m) {
  return {"penalties", "a smoothing-parameter Hessian",
          raravuzi::saturating_product(static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(m)),
          6 * sizeof(double) + sizeof(int)};
}

// Penalty k reaches only monotone coefficients.
bool on_monotone_only(const ScamProblem& prob, int k) {
  const int p = prob.n_coef;
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (prob.penalties[k][static_cast<std::size_t>(i) * p + j] != 0.0 &&
          !(prob.mono[i] && prob.mono[j]))
        return false;
  return true;
}

// A penalty on free coefficients grows with y^2 as rss does, so its lambda
// carries no unit of y; one on the log of monotone coefficients does not
// grow, so its lambda is in units of y^2. The search measures the latter per
// mean square of y, so that its start fit at lambda = 0.05 and its rules that
// read the size of rho are the same for y in any units. Returns, per
// penalty, the factor its matrix was multiplied by.
Vec penalties_per_unit_of_y(ScamProblem& prob) {
  const int m = static_cast<int>(prob.penalties.size());
  Vec unit(m, 1.0);
  const double ms = raravuzi::scam_mean_square_y(prob);
  for (int k = 0; k < m; ++k) {
    if (!on_monotone_only(prob, k)) continue;
    unit[k] = ms;
    for (double& x : prob.penalties[k]) x *= ms;
  }
  return unit;
}

// The start value of a smoothing parameter is the block's Hessian norm over
// its penalty's, plus this fraction of the same ratio taken without the
// residual term of the Hessian: that keeps the log finite where the
// residual term cancels the rest, in the block's own units.
constexpr double kStartFloor = 1e-4;
// The search stops when every |g_i| R is at most this fraction of GCV.
constexpr double kGradStop = 6.0554e-06;
// The inverse-Hessian update is skipped when B y already matches s to this
// fraction of the gradients, these taken relative to GCV.
constexpr double kSecantTol = 1e-6;

// The quasi-Newton search for the log smoothing parameters of prob, whose
// free unpenalised coefficients are on basis.
Outcome search(const ScamProblem& prob, const ScamBasis& basis,
               const Rcpp::NumericVector& start_coef, const Rcpp::IntegerVector& block_first,
               const Rcpp::IntegerVector& block_size) {
  const int p = prob.n_coef;
  const int m = static_cast<int>(prob.penalties.size());
  // First fit at lambda = 0.05 from the start coefficients.
  Vec warm(start_coef.begin(), start_coef.begin() + p);
  raravuzi::scam_to_basis(basis, warm);
  for (int i = 0; i < p; ++i)
    if (prob.mono[i]) warm[i] = std::log(warm[i]);
  const raravuzi::ScamFit first = raravuzi::scam_inner_fit(prob, Vec(m, 0.05), warm);
  if (!first.converged) return {};
  warm = first.work_coef;

  // Start values: each penalty scaled to the unpenalised Hessian over its block.
  Vec rho(m);
  const Vec& b = first.coef;
  const Vec& r = first.xt_resid;
  for (int k = 0; k < m; ++k) {
    const int lo = block_first[k], hi = block_first[k] + std::max(block_size[k], 0);
    double sh = 0.0, sf = 0.0, ss = 0.0;
    for (int i = lo; i < hi; ++i)
      for (int j = lo; j < hi; ++j) {
        const double di = prob.mono[i] ? b[i] : 1.0, dj = prob.mono[j] ? b[j] : 1.0;
        const double f = prob.xtx[static_cast<std::size_t>(i) * p + j] * di * dj;
        const double h = i == j && prob.mono[i] ? f - b[i] * r[i] : f;
        const double sk = prob.penalties[k][static_cast<std::size_t>(i) * p + j];
        sh += h * h;
        sf += f * f;
        ss += sk * sk;
      }
    // A block without data has no scale of its own: the floor is then 1e-4.
    const double floor = sf > 0.0 ? kStartFloor * std::sqrt(sf / ss) : kStartFloor;
    rho[k] = std::log(std::sqrt(sh / ss) + floor);
  }

  ScamScore score = raravuzi::scam_gcv(rho, prob, warm);
  if (!usable(score)) return {};
  double gcv_cur = score.gcv;
  Vec g = score.grad;
  // Without smoothing parameters there is nothing to search.
  if (m == 0) return outcome(score, basis, rho, gcv_cur);

  raravuzi::check_allocation(hessian_need(m));
  // Finite-difference Hessian of GCV from the analytic gradient.
  Vec hess(static_cast<std::size_t>(m) * m);
  for (int j = 0; j < m; ++j) {
    Vec rho_plus = rho;
    rho_plus[j] += 1e-4;
    const ScamScore plus = raravuzi::scam_gcv(rho_plus, prob, warm);
    if (!usable(plus)) return {};
    for (int i = 0; i < m; ++i) hess[static_cast<std::size_t>(i) * m + j] = (plus.grad[i] - g[i]) / 1e-4;
  }
  Vec hsym(hess.size());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      hsym[static_cast<std::size_t>(i) * m + j] =
          (hess[static_cast<std::size_t>(i) * m + j] + hess[static_cast<std::size_t>(j) * m + i]) * 0.5;

  // Initial inverse Hessian from the absolute eigenvalues, floored at 1e-4
  // of the largest.
  Vec values, vectors;
  r_eigen(hsym, m, values, vectors);
  Vec d(m);
  double dmax = 0.0;
  for (int k = 0; k < m; ++k) {
    d[k] = std::fabs(values[k]);
    if (d[k] > dmax) dmax = d[k];
  }
  for (double& x : d)
    if (x < 1e-4 * dmax) x = 1e-4 * dmax;
  Vec B(static_cast<std::size_t>(m) * m, 0.0);
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < m; ++k) {
      double s = 0.0;
      for (int j = 0; j < m; ++j)
        s += vectors[static_cast<std::size_t>(i) * m + j] * vectors[static_cast<std::size_t>(k) * m + j] / d[j];
      B[static_cast<std::size_t>(i) * m + k] = s;
    }
  warm = score.fit.work_coef;

  std::vector<char> active = active_set(g, 1e-6 * (std::fabs(gcv_cur) + std::fabs(score.scale)));
  if (none(active)) active.assign(m, 1);

  int max_steps_in_row = 0;
  for (int iter = 1;; ++iter) {
    Vec dir(m, 0.0);
    for (int i = 0; i < m; ++i) {
      if (!active[i]) continue;
      double s = 0.0;
      for (int k = 0; k < m; ++k)
        if (active[k]) s -= B[static_cast<std::size_t>(i) * m + k] * g[k];
      dir[i] = s;
    }
    if (dot(dir, g) >= 0.0)
      for (int i = 0; i < m; ++i) dir[i] = -B[static_cast<std::size_t>(i) * m + i] * g[i];
    double norm = std::sqrt(dot(dir, dir));
    if (norm > 5.0) {
      for (double& x : dir) x *= 5.0 / norm;
      norm = 5.0;
    }
    const double slope = dot(dir, g);
    double dir_max = 0.0;
    for (double x : dir) dir_max = std::max(dir_max, std::fabs(x));
    const double alpha_max = std::min(5.0 / dir_max, 2.0);
    const double alpha_min = 1e-7 / (dir_max / max_abs_rho(rho));

    raravuzi::ScamStep step = raravuzi::scam_line_search(prob, warm, rho, dir, norm, slope, gcv_cur,
                                                         alpha_max, alpha_min);
    if (!usable(step.score)) return {};

    Vec s(m), y(m);
    const Vec rho_old = rho, g_old = g;
    const double f_prev = gcv_cur;
    for (int i = 0; i < m; ++i) s[i] = step.alpha * dir[i];
    rho = step.x;
    gcv_cur = step.f;
    score = std::move(step.score);
    g = score.grad;
    for (int i = 0; i < m; ++i) y[i] = g[i] - g_old[i];

    if (step.update) {
      bool settled = true;
      for (int i = 0; i < m && settled; ++i) {
        double by = 0.0;
        for (int k = 0; k < m; ++k) by += B[static_cast<std::size_t>(i) * m + k] * y[k];
        settled = std::fabs(s[i] - by) * std::fabs(gcv_cur) <
                  kSecantTol * std::max(std::fabs(g_old[i]), std::fabs(g[i]));
      }
      if (!settled) {
        if (iter == 1)
          for (double& x : B) x *= step.alpha;
        const double rho_b = 1.0 / dot(y, s);
        Vec by(m, 0.0);
        for (int i = 0; i < m; ++i)
          for (int k = 0; k < m; ++k) by[i] += B[static_cast<std::size_t>(i) * m + k] * y[k];
        for (int i = 0; i < m; ++i)
          for (int k = 0; k < m; ++k) B[static_cast<std::size_t>(i) * m + k] -= rho_b * s[i] * by[k];
        Vec w(m, 0.0);
        for (int i = 0; i < m; ++i)
          for (int k = 0; k < m; ++k) w[i] += B[static_cast<std::size_t>(i) * m + k] * y[k];
        for (int i = 0; i < m; ++i)
          for (int k = 0; k < m; ++k)
            B[static_cast<std::size_t>(i) * m + k] += -rho_b * w[i] * s[k] + rho_b * s[i] * s[k];
      }
    }

    const double R = max_abs_rho(rho);
    double grad_test = 0.0, move_test = 0.0;
    for (int i = 0; i < m; ++i) {
      grad_test = std::max(grad_test, std::fabs(g[i]) * R);
      move_test = std::max(move_test, std::fabs(rho[i] - rho_old[i]) / R);
    }
    max_steps_in_row = step.max_step ? max_steps_in_row + 1 : 0;
    if (step.failed || grad_test <= kGradStop * std::fabs(gcv_cur) || move_test <= 1e-7 ||
        iter == 200 || max_steps_in_row == 5)
      break;

    const double thr = 1e-6 * (std::fabs(score.scale) + std::fabs(gcv_cur));
    active = active_set(g, thr);
    if (none(active) && std::fabs(f_prev - gcv_cur) > thr) active.assign(m, 1);
  }
  return outcome(score, basis, rho, gcv_cur);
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

  ScamProblem prob;
  prob.n_coef = p;
  prob.n_obs = n_obs;
  prob.yy = yy;
  // What the checks let through and still fails is blamed on the larger need.
  const Outcome found = raravuzi::refusing_bad_alloc_of_larger(working, hessian_need(m), [&] {
    prob.xtx = top_left(xtx, p);
    prob.xty.assign(xty.begin(), xty.end());
    for (const Rcpp::NumericMatrix& s : given) prob.penalties.push_back(top_left(s, p));
    // The low byte of R's logical: TRUE is 1, FALSE and NA are 0.
    prob.mono.resize(p);
    for (int i = 0; i < p; ++i) prob.mono[i] = static_cast<char>(mono[i] & 0xff);
    std::vector<char> held(p, 0);
    for (int k = 0; k < m; ++k)
      for (int i = block_first[k]; i < block_first[k] + block_size[k]; ++i) held[i] = 1;
    const ScamBasis basis = raravuzi::scam_free_basis(prob, held);
    if (basis.singular) return Outcome{};
    const Vec unit = penalties_per_unit_of_y(prob);
    Outcome out = search(prob, basis, start_coef, block_first, block_size);
    for (std::size_t k = 0; k < out.rho.size(); ++k) out.rho[k] += std::log(unit[k]);
    return out;
  });
  if (!found.ok) return raravuzi::named_list({{"ok", raravuzi::r_flag(false)}});
  return raravuzi::named_list({{"ok", raravuzi::r_flag(true)},
                               {"coef", raravuzi::r_vector<Rcpp::NumericVector>(found.coef)},
                               {"rho", raravuzi::r_vector<Rcpp::NumericVector>(found.rho)},
                               {"gcv", raravuzi::r_scalar(found.gcv)}});
}

