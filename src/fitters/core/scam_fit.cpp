// Monotone penalised least-squares fit at fixed smoothing parameters, its GCV
// score and gradient, and the orthonormal basis of the free unpenalised
// columns. Every step works on the p x p sufficient statistics, never on data
// rows.
#include "fitters/core/scam_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace raravuzi {

namespace {

using Vec = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::size_t at(int i, int j, int p) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(p) + static_cast<std::size_t>(j);
}

// y = A x for a p x p matrix.
Vec mat_vec(const Vec& a, const Vec& x, int p) {
  Vec y(p, 0.0);
  for (int i = 0; i < p; ++i) {
    double s = 0.0;
    for (int j = 0; j < p; ++j) s += a[at(i, j, p)] * x[j];
    y[i] = s;
  }
  return y;
}

// What the Newton step needs at the current u, from its b and r: the first
// and second derivatives of b in u, F = D X'X D, H0 = F + S and the exact
// Hessian H = H0 - diag(d2 r) of f/2.
struct Derived {
  Vec d1, d2, f, h0, h;
};

Derived derive(const ScamProblem& prob, const Vec& s_lambda, const Vec& b, const Vec& r) {
  const int p = prob.n_coef;
  Derived q;
  q.d1.resize(p);
  q.d2.resize(p);
  for (int i = 0; i < p; ++i) {
    q.d1[i] = prob.mono[i] ? b[i] : 1.0;
    q.d2[i] = prob.mono[i] ? b[i] : 0.0;
  }
  q.f.resize(static_cast<std::size_t>(p) * p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) q.f[at(i, j, p)] = prob.xtx[at(i, j, p)] * q.d1[i] * q.d1[j];
  q.h0 = q.f;
  for (std::size_t k = 0; k < q.h0.size(); ++k) q.h0[k] += s_lambda[k];
  q.h = q.h0;
  for (int i = 0; i < p; ++i) q.h[at(i, i, p)] -= q.d2[i] * r[i];
  return q;
}

// g = S u - d1 r, the gradient of f/2.
Vec gradient(const Vec& s_lambda, const Vec& u, const Vec& d1, const Vec& r, int p) {
  Vec g = mat_vec(s_lambda, u, p);
  for (int i = 0; i < p; ++i) g[i] -= d1[i] * r[i];
  return g;
}

// Step halving allows a rise of f up to 10 sqrt(eps) of its size: what
// rounding in rss can produce at an unchanged optimum.
constexpr double kRiseTol = 10.0 * 1.4901161028591027e-8;
// The Newton loop has settled when f changes by less than this fraction.
constexpr double kSettledTol = 1e-12;
// Both tests above add this many mean squares of y to |f| so that an f near
// 0 is not read relative to itself; in units of y, so no rule reads the
// caller's units.
constexpr double kObjectiveFloor = 0.1;
// Converged when every gradient element is below this fraction of the terms
// it is the sum of (S u, X'y and X'X b, element by element): scale-free in y
// and in each column, and some 45000 ulps above what rounding of those terms
// leaves.
constexpr double kGradTol = 1e-11;

// Largest |g_i| against the size of the terms of g_i; a NaN element does not
// raise it, and a zero element with zero terms counts as 0.
double relative_gradient(const ScamProblem& prob, const Vec& s_lambda, const Vec& u, const Vec& b,
                         const Vec& d1, const Vec& r) {
  const int p = prob.n_coef;
  double worst = 0.0;
  for (int i = 0; i < p; ++i) {
    double su = 0.0, su_terms = 0.0, xtxb_terms = 0.0;
    for (int k = 0; k < p; ++k) {
      su += s_lambda[at(i, k, p)] * u[k];
      su_terms += std::fabs(s_lambda[at(i, k, p)] * u[k]);
      xtxb_terms += std::fabs(prob.xtx[at(i, k, p)] * b[k]);
    }
    const double terms = su_terms + std::fabs(d1[i]) * (std::fabs(prob.xty[i]) + xtxb_terms);
    const double g = std::fabs(su - d1[i] * r[i]);
    if (g == 0.0) continue;
    const double rel = g / terms;
    if (rel > worst) worst = rel;
  }
  return worst;
}

}  // namespace

double scam_mean_square_y(const ScamProblem& prob) {
  const double ms = prob.yy / prob.n_obs;
  return ms > 0.0 && std::isfinite(ms) ? ms : 1.0;
}

double scam_objective(const ScamProblem& prob, const Vec& s_lambda, const Vec& u, Vec& b, Vec& r,
                      double& rss) {
  const int p = prob.n_coef;
  b.resize(p);
  for (int i = 0; i < p; ++i) b[i] = prob.mono[i] ? std::exp(u[i]) : u[i];
  const Vec xtxb = mat_vec(prob.xtx, b, p);
  r.resize(p);
  double s = prob.yy;
  for (int i = 0; i < p; ++i) {
    r[i] = prob.xty[i] - xtxb[i];
    s -= b[i] * (2.0 * prob.xty[i] - xtxb[i]);
  }
  rss = s;
  const Vec su = mat_vec(s_lambda, u, p);
  double pen = 0.0;
  for (int i = 0; i < p; ++i) pen += u[i] * su[i];
  return rss + pen;
}

bool scam_cholesky(const Vec& a, int p, Vec& l) {
  if (p <= 0) {
    l.clear();
    return true;
  }
  l.assign(static_cast<std::size_t>(p) * p, 0.0);
  for (int j = 0; j < p; ++j) {
    double d = a[at(j, j, p)];
    for (int k = 0; k < j; ++k) d -= l[at(j, k, p)] * l[at(j, k, p)];
    if (!(d > 0.0)) return false;
    const double ljj = std::sqrt(d);
    l[at(j, j, p)] = ljj;
    for (int i = j + 1; i < p; ++i) {
      double s = a[at(i, j, p)];
      for (int k = 0; k < j; ++k) s -= l[at(i, k, p)] * l[at(j, k, p)];
      l[at(i, j, p)] = s / ljj;
    }
  }
  return true;
}

Vec scam_chol_solve(const Vec& l, int p, Vec rhs) {
  for (int i = 0; i < p; ++i) {
    double s = rhs[i];
    for (int k = 0; k < i; ++k) s -= l[at(i, k, p)] * rhs[k];
    rhs[i] = s / l[at(i, i, p)];
  }
  for (int i = p - 1; i >= 0; --i) {
    double s = rhs[i];
    for (int k = i + 1; k < p; ++k) s -= l[at(k, i, p)] * rhs[k];
    rhs[i] = s / l[at(i, i, p)];
  }
  return rhs;
}

ScamFit scam_inner_fit(const ScamProblem& prob, const Vec& lambda, const Vec& warm) {
  const int p = prob.n_coef;
  const int m = static_cast<int>(prob.penalties.size());
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  ScamFit fit;
  fit.work_coef.assign(warm.begin(), warm.begin() + p);
  fit.converged = false;

  Vec s_lambda(pp, 0.0);
  for (int j = 0; j < m; ++j)
    for (std::size_t k = 0; k < pp; ++k) s_lambda[k] += lambda[j] * prob.penalties[j][k];

  Vec& u = fit.work_coef;
  Vec b, r, chol;
  double rss = 0.0;
  double f_old = scam_objective(prob, s_lambda, u, b, r, rss);
  const double f_floor = kObjectiveFloor * scam_mean_square_y(prob);

  for (int iter = 0; iter < 200; ++iter) {
    const Derived q = derive(prob, s_lambda, b, r);
    Vec u_new;
    if (scam_cholesky(q.h, p, chol)) {
      const Vec delta = scam_chol_solve(chol, p, gradient(s_lambda, u, q.d1, r, p));
      u_new.resize(p);
      for (int i = 0; i < p; ++i) u_new[i] = u[i] - delta[i];
    } else if (scam_cholesky(q.h0, p, chol)) {
      // Fisher scoring: the Newton step with the term of the second
      // derivatives of b dropped.
      Vec rhs = mat_vec(q.f, u, p);
      for (int i = 0; i < p; ++i) rhs[i] += q.d1[i] * r[i];
      u_new = scam_chol_solve(chol, p, std::move(rhs));
    } else {
      return fit;
    }
    for (double x : u_new)
      if (!std::isfinite(x)) return fit;

    double f_new = scam_objective(prob, s_lambda, u_new, b, r, rss);
    for (int half = 0; half < 100; ++half) {
      if (std::isfinite(f_new) && !(f_new - f_old > (std::fabs(f_old) + f_floor) * kRiseTol)) break;
      for (int i = 0; i < p; ++i) u_new[i] = (u_new[i] + u[i]) * 0.5;
      f_new = scam_objective(prob, s_lambda, u_new, b, r, rss);
    }
    u = std::move(u_new);

    if (std::fabs(f_new - f_old) / (std::fabs(f_new) + f_floor) < kSettledTol) {
      Vec d1(p);
      for (int i = 0; i < p; ++i) d1[i] = prob.mono[i] ? b[i] : 1.0;
      if (relative_gradient(prob, s_lambda, u, b, d1, r) <= kGradTol) {
        fit.converged = true;
        break;
      }
    }
    f_old = f_new;
  }
  if (!fit.converged) return fit;

  // Final quantities at the converged u.
  scam_objective(prob, s_lambda, u, b, r, rss);
  fit.coef = b;
  fit.rss = rss;
  const Derived q = derive(prob, s_lambda, b, r);
  // K is H, or H0 when H is not positive definite; the formulas below are
  // the same for both.
  if (!scam_cholesky(q.h, p, chol) && !scam_cholesky(q.h0, p, chol)) {
    fit.converged = false;
    return fit;
  }
  // M = K^-1 F and K^-1, column by column.
  Vec mk(pp), kinv(pp), col(p);
  for (int l = 0; l < p; ++l) {
    for (int i = 0; i < p; ++i) col[i] = q.f[at(i, l, p)];
    const Vec x = scam_chol_solve(chol, p, col);
    for (int i = 0; i < p; ++i) mk[at(i, l, p)] = x[i];
  }
  for (int l = 0; l < p; ++l) {
    std::fill(col.begin(), col.end(), 0.0);
    col[l] = 1.0;
    const Vec x = scam_chol_solve(chol, p, col);
    for (int i = 0; i < p; ++i) kinv[at(i, l, p)] = x[i];
  }
  double edf = 0.0;
  for (int l = 0; l < p; ++l) edf += mk[at(l, l, p)];
  const double n = prob.n_obs;
  const double resid_df = n - edf;
  fit.xt_resid = r;
  fit.edf = edf;
  fit.gcv = n * rss / (resid_df * resid_df);

  // d edf = tr(K^-1 dF) - tr(K^-1 dK M); the second trace is read against
  // P = M K^-1 so that each smoothing parameter costs O(p^2).
  Vec mkinv(pp, 0.0);
  for (int i = 0; i < p; ++i)
    for (int k = 0; k < p; ++k) {
      const double mik = mk[at(i, k, p)];
      for (int j = 0; j < p; ++j) mkinv[at(i, j, p)] += mik * kinv[at(k, j, p)];
    }
  fit.dgcv.assign(m, 0.0);
  Vec df(pp), dz(p);
  for (int j = 0; j < m && p > 0; ++j) {
    const Vec& sj = prob.penalties[j];
    Vec v = mat_vec(sj, u, p);
    for (double& x : v) x *= lambda[j];
    // z = du/drho_j = -K^-1 lambda_j S_j u.
    Vec z = mat_vec(kinv, v, p);
    for (double& x : z) x = -x;
    double drss = 0.0;
    for (int k = 0; k < p; ++k) drss -= 2.0 * q.d1[k] * r[k] * z[k];
    Vec h(p);
    for (int k = 0; k < p; ++k) {
      h[k] = q.d2[k] * z[k];
      dz[k] = q.d1[k] * z[k];
    }
    const Vec w = mat_vec(prob.xtx, dz, p);
    double tr_df = 0.0, tr_dk = 0.0;
    for (int rr = 0; rr < p; ++rr)
      for (int c = 0; c < p; ++c) {
        const double dfrc = prob.xtx[at(rr, c, p)] * (h[rr] * q.d1[c] + q.d1[rr] * h[c]);
        double dkrc = dfrc + lambda[j] * sj[at(rr, c, p)];
        if (rr == c) dkrc -= h[rr] * r[rr] - q.d2[rr] * w[rr];
        tr_df += dfrc * kinv[at(c, rr, p)];
        tr_dk += dkrc * mkinv[at(c, rr, p)];
      }
    const double dedf = tr_df - tr_dk;
    fit.dgcv[j] = n * (drss * resid_df + 2.0 * rss * dedf) / (resid_df * resid_df * resid_df);
  }
  return fit;
}

namespace {

// A pivot of the free columns' Cholesky factor below this fraction of its
// diagonal of X'X leaves the column's own part (what is not in the span of
// the columns before it) to fewer than about 6 digits of X'X's precision:
// too few for a GCV search whose tolerance is about 1e-5. A covariate of
// mean/sd 1e4 beside an intercept has a pivot of 1e-8 of its diagonal.
constexpr double kPivotTol = 1e-10;

}  // namespace

ScamBasis scam_free_basis(ScamProblem& prob, const std::vector<char>& held) {
  const int p = prob.n_coef;
  ScamBasis basis;
  for (int i = 0; i < p; ++i) {
    if (prob.mono[i] || held[i]) continue;
    bool penalised = false;
    for (const Vec& s : prob.penalties)
      for (int j = 0; j < p && !penalised; ++j)
        penalised = s[at(i, j, p)] != 0.0 || s[at(j, i, p)] != 0.0;
    if (!penalised) basis.cols.push_back(i);
  }
  const int k = static_cast<int>(basis.cols.size());
  if (k == 0) return basis;
  Vec a(static_cast<std::size_t>(k) * k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) a[at(i, j, k)] = prob.xtx[at(basis.cols[i], basis.cols[j], p)];
  ScamBasis singular;
  singular.singular = true;
  if (!scam_cholesky(a, k, basis.l)) return singular;
  for (int j = 0; j < k; ++j) {
    const double ljj = basis.l[at(j, j, k)];
    if (!(ljj * ljj > kPivotTol * a[at(j, j, k)])) return singular;
  }
  // Forward substitution with L on a vector over the free coordinates.
  const auto forward = [&](Vec& v) {
    for (int i = 0; i < k; ++i) {
      double s = v[i];
      for (int j = 0; j < i; ++j) s -= basis.l[at(i, j, k)] * v[j];
      v[i] = s / basis.l[at(i, i, k)];
    }
  };
  Vec v(k);
  // X'X columns: each column of the free rows becomes L^-1 times it.
  for (int c = 0; c < p; ++c) {
    for (int i = 0; i < k; ++i) v[i] = prob.xtx[at(basis.cols[i], c, p)];
    forward(v);
    for (int i = 0; i < k; ++i) prob.xtx[at(basis.cols[i], c, p)] = v[i];
  }
  // Then the free columns of every row, which makes the free block L^-1 A L'^-1.
  for (int rr = 0; rr < p; ++rr) {
    for (int i = 0; i < k; ++i) v[i] = prob.xtx[at(rr, basis.cols[i], p)];
    forward(v);
    for (int i = 0; i < k; ++i) prob.xtx[at(rr, basis.cols[i], p)] = v[i];
  }
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < i; ++j) {
      const double m = 0.5 * (prob.xtx[at(basis.cols[i], basis.cols[j], p)] +
                              prob.xtx[at(basis.cols[j], basis.cols[i], p)]);
      prob.xtx[at(basis.cols[i], basis.cols[j], p)] = m;
      prob.xtx[at(basis.cols[j], basis.cols[i], p)] = m;
    }
  for (int i = 0; i < k; ++i) v[i] = prob.xty[basis.cols[i]];
  forward(v);
  for (int i = 0; i < k; ++i) prob.xty[basis.cols[i]] = v[i];
  return basis;
}

void scam_to_basis(const ScamBasis& basis, Vec& coef) {
  const int k = static_cast<int>(basis.cols.size());
  for (int i = 0; i < k; ++i) {
    double s = 0.0;
    for (int j = i; j < k; ++j) s += basis.l[at(j, i, k)] * coef[basis.cols[j]];
    coef[basis.cols[i]] = s;
  }
}

void scam_from_basis(const ScamBasis& basis, Vec& coef) {
  const int k = static_cast<int>(basis.cols.size());
  for (int i = k - 1; i >= 0; --i) {
    double s = coef[basis.cols[i]];
    for (int j = i + 1; j < k; ++j) s -= basis.l[at(j, i, k)] * coef[basis.cols[j]];
    coef[basis.cols[i]] = s / basis.l[at(i, i, k)];
  }
}

ScamScore scam_gcv(const Vec& rho, const ScamProblem& prob, Vec& warm) {
  Vec lambda(rho.size());
  for (std::size_t j = 0; j < rho.size(); ++j) lambda[j] = std::exp(rho[j]);
  ScamScore score;
  score.fit = scam_inner_fit(prob, lambda, warm);
  score.ok = score.fit.converged;
  if (score.ok) {
    warm = score.fit.work_coef;
    score.gcv = score.fit.gcv;
    score.scale = score.fit.rss / (prob.n_obs - score.fit.edf);
    score.grad = score.fit.dgcv;
  } else {
    score.gcv = kInf;
  }
  return score;
}

}  // namespace raravuzi
