// Monotone penalised least-squares fit at fixed smoothing parameters, its GCV
// score and gradient, and the orthonormal basis of the free unpenalised
// columns. Every step works on the p x p sufficient statistics, never on data
// rows; the algebra is Eigen's, on maps of the problem's own vectors.
#include "fitters/core/scam_fit.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "shared/eigen.h"

namespace raravuzi {

namespace {

using Vec = std::vector<double>;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixView = Eigen::Map<const RowMatrix>;
using VectorView = Eigen::Map<const VectorXd>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A p x p row-major matrix held in a vector, viewed in place.
MatrixView view(const Vec& a, int p) { return MatrixView(a.data(), p, p); }

// The Newton loop's caps: a warm-started fit settles in a handful of steps,
// a cold one from far away in a few dozen; 200 only stops a loop that cycles.
constexpr int kMaxNewtonSteps = 200;
// 100 halvings shrink a step by 2^-100, past the resolution of any working
// value, so a step that still raises f after them cannot be mended.
constexpr int kMaxHalvings = 100;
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

// Factorises k into llt; false where a pivot is not strictly positive (NaN
// included: Eigen goes on past a NaN pivot, so the factor's diagonal is read).
template <class Llt, class M>
bool factor(Llt& llt, const M& k) {
  llt.compute(k);
  return llt.info() == Eigen::Success && (llt.matrixLLT().diagonal().array() > 0.0).all();
}

// One fit at fixed lambda: the problem viewed in place, S_lambda, and every
// vector and matrix of the Newton loop and the final quantities, sized once.
struct InnerFit {
  InnerFit(const ScamProblem& prob, const Vec& lambda);

  // f(u) = rss(b) + u'S u (the penalty on the working values, no factor
  // 1/2); sets b, r = X'y - X'X b, su = S u and rss.
  double objective(const VectorXd& at);
  // From b: d1 = db/du and d2 = d2b/du2.
  void derivatives();
  // From d1, d2 and r: F = D X'X D, H0 = F + S and the exact Hessian
  // H = H0 - diag(d2 r) of f/2.
  void hessians();
  // g = S u - d1 r, the gradient of f/2, from the last objective at u.
  void gradient() { g = su - d1.cwiseProduct(r); }
  // Largest |g_i| at u against the size of the terms of g_i; a NaN element
  // does not raise it, and a zero element with zero terms counts as 0.
  double relative_gradient();
  // The Newton (or, where H is not positive definite, Fisher-scoring) point
  // from u into u_new; false where neither Hessian can be factorised.
  bool newton_point();
  // f at u_new, halved back towards u while it rises beyond rounding.
  double halved(double f_old, double f_floor);
  // edf, GCV and its gradient at the converged u, into fit.
  bool final_quantities(ScamFit& fit);
  void gcv_gradient(ScamFit& fit);

  const ScamProblem& prob;
  const Vec& lambda;
  const int p;
  const MatrixView xtx;
  const VectorView xty;
  MatrixXd s, abs_s, abs_xtx, f, h0, h, kinv_f, kinv, kinv_f_kinv;
  VectorXd u, u_new, b, r, su, d1, d2, g, rhs, v, z, hz, dz, w;
  Eigen::LLT<MatrixXd> llt;
  double rss = 0.0;
};

InnerFit::InnerFit(const ScamProblem& prob_, const Vec& lambda_)
    : prob(prob_), lambda(lambda_), p(prob_.n_coef), xtx(view(prob_.xtx, p)),
      xty(prob_.xty.data(), p), s(MatrixXd::Zero(p, p)), b(p), r(p), su(p), d1(p), d2(p), g(p),
      llt(p) {
  for (std::size_t j = 0; j < prob.penalties.size(); ++j) s += lambda[j] * view(prob.penalties[j], p);
  abs_s = s.cwiseAbs();
  abs_xtx = xtx.cwiseAbs();
}

double InnerFit::objective(const VectorXd& at) {
  for (int i = 0; i < p; ++i) b[i] = prob.mono[i] ? std::exp(at[i]) : at[i];
  r = xty;
  r.noalias() -= xtx * b;
  // 2 X'y - X'X b = X'y + r.
  rss = prob.yy - b.dot(xty + r);
  su.noalias() = s * at;
  return rss + at.dot(su);
}

void InnerFit::derivatives() {
  for (int i = 0; i < p; ++i) {
    d1[i] = prob.mono[i] ? b[i] : 1.0;
    d2[i] = prob.mono[i] ? b[i] : 0.0;
  }
}

void InnerFit::hessians() {
  f.noalias() = d1.asDiagonal() * xtx * d1.asDiagonal();
  h0 = f + s;
  h = h0;
  h.diagonal() -= d2.cwiseProduct(r);
}

double InnerFit::relative_gradient() {
  derivatives();
  gradient();
  // The sizes of the terms: |S| |u| and |X'y| + |X'X| |b|, weighted by |d1|.
  v.noalias() = abs_s * u.cwiseAbs();
  w.noalias() = abs_xtx * b.cwiseAbs();
  double worst = 0.0;
  for (int i = 0; i < p; ++i) {
    const double gi = std::fabs(g[i]);
    if (gi == 0.0) continue;
    const double rel = gi / (v[i] + std::fabs(d1[i]) * (std::fabs(xty[i]) + w[i]));
    if (rel > worst) worst = rel;
  }
  return worst;
}

bool InnerFit::newton_point() {
  if (factor(llt, h)) {
    gradient();
    u_new = llt.solve(g);
    u_new = u - u_new;
    return true;
  }
  if (!factor(llt, h0)) return false;
  // Fisher scoring: the Newton step with the term of the second derivatives
  // of b dropped.
  rhs.noalias() = f * u;
  rhs += d1.cwiseProduct(r);
  u_new = llt.solve(rhs);
  return true;
}

double InnerFit::halved(double f_old, double f_floor) {
  double f_new = objective(u_new);
  for (int half = 0; half < kMaxHalvings; ++half) {
    if (std::isfinite(f_new) && !(f_new - f_old > (std::fabs(f_old) + f_floor) * kRiseTol)) break;
    u_new = (u_new + u) * 0.5;
    f_new = objective(u_new);
  }
  return f_new;
}

bool InnerFit::final_quantities(ScamFit& fit) {
  objective(u);
  fit.coef.assign(b.data(), b.data() + p);
  fit.rss = rss;
  derivatives();
  hessians();
  // K is H, or H0 when H is not positive definite; the formulas below are
  // the same for both.
  if (!factor(llt, h) && !factor(llt, h0)) return false;
  kinv_f = llt.solve(f);
  kinv = llt.solve(MatrixXd::Identity(p, p));
  const double n = prob.n_obs;
  fit.edf = kinv_f.trace();
  fit.xt_resid.assign(r.data(), r.data() + p);
  fit.gcv = n * rss / ((n - fit.edf) * (n - fit.edf));
  gcv_gradient(fit);
  return true;
}

// d edf / d rho_j = tr(K^-1 dF) - tr(dK M K^-1), with M = K^-1 F, dF = X'X o
// (h d1' + d1 h') and dK = dF + lambda_j S_j - diag(h r - d2 w). Both dF
// traces together are h'(C + C')d1 with C = X'X o (K^-1 - M K^-1)', which
// is the same for every j, so that each smoothing parameter costs a few
// matrix-vector products.
void InnerFit::gcv_gradient(ScamFit& fit) {
  const int m = static_cast<int>(prob.penalties.size());
  fit.dgcv.assign(m, 0.0);
  if (p == 0 || m == 0) return;
  kinv_f_kinv.noalias() = kinv_f * kinv;
  h = xtx.cwiseProduct((kinv - kinv_f_kinv).transpose());  // C, in H's place
  VectorXd c_d1 = h * d1;
  c_d1.noalias() += h.transpose() * d1;
  const double n = prob.n_obs, resid_df = n - fit.edf;
  for (int j = 0; j < m; ++j) {
    const MatrixView sj = view(prob.penalties[j], p);
    v.noalias() = sj * u;
    // z = du/drho_j = -K^-1 lambda_j S_j u.
    z.noalias() = (-lambda[j]) * (kinv * v);
    const double drss = -2.0 * d1.cwiseProduct(r).dot(z);
    hz = d2.cwiseProduct(z);
    dz = d1.cwiseProduct(z);
    w.noalias() = xtx * dz;
    const double dedf = hz.dot(c_d1) -
                        lambda[j] * sj.cwiseProduct(kinv_f_kinv.transpose()).sum() +
                        (hz.cwiseProduct(r) - d2.cwiseProduct(w)).dot(kinv_f_kinv.diagonal());
    fit.dgcv[j] = n * (drss * resid_df + 2.0 * fit.rss * dedf) / (resid_df * resid_df * resid_df);
  }
}

}  // namespace

double scam_mean_square_y(const ScamProblem& prob) {
  const double ms = prob.yy / prob.n_obs;
  return ms > 0.0 && std::isfinite(ms) ? ms : 1.0;
}

ScamFit scam_inner_fit(const ScamProblem& prob, const Vec& lambda, const Vec& warm) {
  InnerFit q(prob, lambda);
  ScamFit fit;
  fit.converged = false;
  q.u = VectorView(warm.data(), q.p);
  const auto work_coef = [&] { return Vec(q.u.data(), q.u.data() + q.p); };
  double f_old = q.objective(q.u);
  const double f_floor = kObjectiveFloor * scam_mean_square_y(prob);

  for (int step = 0; step < kMaxNewtonSteps; ++step) {
    q.derivatives();
    q.hessians();
    if (!q.newton_point() || !q.u_new.allFinite()) {
      fit.work_coef = work_coef();
      return fit;
    }
    const double f_new = q.halved(f_old, f_floor);
    q.u.swap(q.u_new);
    if (std::fabs(f_new - f_old) / (std::fabs(f_new) + f_floor) < kSettledTol &&
        q.relative_gradient() <= kGradTol) {
      fit.converged = true;
      break;
    }
    f_old = f_new;
  }
  fit.work_coef = work_coef();
  if (fit.converged) fit.converged = q.final_quantities(fit);
  return fit;
}

namespace {

// A pivot of the free columns' Cholesky factor below this fraction of its
// diagonal of X'X leaves the column's own part (what is not in the span of
// the columns before it) to fewer than about 6 digits of X'X's precision:
// too few for a GCV search whose tolerance is about 1e-5. A covariate of
// mean/sd 1e4 beside an intercept has a pivot of 1e-8 of its diagonal.
constexpr double kPivotTol = 1e-10;

// The free unpenalised coordinates: neither monotone nor held, and outside
// every penalty.
std::vector<int> free_unpenalised(const ScamProblem& prob, const std::vector<char>& held) {
  const int p = prob.n_coef;
  std::vector<int> cols;
  for (int i = 0; i < p; ++i) {
    if (prob.mono[i] || held[i]) continue;
    bool penalised = false;
    for (const Vec& s : prob.penalties) {
      const MatrixView sv = view(s, p);
      penalised = penalised || (sv.row(i).array() != 0.0).any() || (sv.col(i).array() != 0.0).any();
    }
    if (!penalised) cols.push_back(i);
  }
  return cols;
}

// Rows cols of X'X (rows = true) or its columns, as a k x p block.
MatrixXd gather(const Vec& xtx, int p, const std::vector<int>& cols, bool rows) {
  const int k = static_cast<int>(cols.size());
  MatrixXd out(k, p);
  for (int i = 0; i < k; ++i)
    for (int c = 0; c < p; ++c)
      out(i, c) = xtx[rows ? static_cast<std::size_t>(cols[i]) * p + c
                           : static_cast<std::size_t>(c) * p + cols[i]];
  return out;
}

void scatter(const MatrixXd& block, Vec& xtx, int p, const std::vector<int>& cols, bool rows) {
  for (int i = 0; i < block.rows(); ++i)
    for (int c = 0; c < p; ++c)
      xtx[rows ? static_cast<std::size_t>(cols[i]) * p + c
               : static_cast<std::size_t>(c) * p + cols[i]] = block(i, c);
}

// The coordinates cols of coef, and back.
VectorXd gather(const Vec& coef, const std::vector<int>& cols) {
  VectorXd v(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) v[i] = coef[cols[i]];
  return v;
}

void scatter(const VectorXd& v, Vec& coef, const std::vector<int>& cols) {
  for (std::size_t i = 0; i < cols.size(); ++i) coef[cols[i]] = v[i];
}

MatrixView lower_factor(const ScamBasis& basis) {
  return view(basis.l, static_cast<int>(basis.cols.size()));
}

}  // namespace

ScamBasis scam_free_basis(ScamProblem& prob, const std::vector<char>& held) {
  const int p = prob.n_coef;
  ScamBasis basis;
  basis.cols = free_unpenalised(prob, held);
  const std::vector<int>& cols = basis.cols;
  const int k = static_cast<int>(cols.size());
  if (k == 0) return basis;
  MatrixXd a(k, k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) a(i, j) = prob.xtx[static_cast<std::size_t>(cols[i]) * p + cols[j]];
  const Eigen::LLT<MatrixXd> llt(a);
  const MatrixXd& l = llt.matrixLLT();
  ScamBasis singular;
  singular.singular = true;
  if (llt.info() != Eigen::Success) return singular;
  for (int j = 0; j < k; ++j)
    if (!(l(j, j) * l(j, j) > kPivotTol * a(j, j))) return singular;
  basis.l.assign(static_cast<std::size_t>(k) * k, 0.0);
  Eigen::Map<RowMatrix>(basis.l.data(), k, k).triangularView<Eigen::Lower>() = llt.matrixL();
  // The free rows of X'X become L^-1 times them, then the free columns of
  // every row, which makes the free block L^-1 A L'^-1.
  for (const bool rows : {true, false}) {
    MatrixXd block = gather(prob.xtx, p, cols, rows);
    llt.matrixL().solveInPlace(block);
    scatter(block, prob.xtx, p, cols, rows);
  }
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < i; ++j) {
      double& lower = prob.xtx[static_cast<std::size_t>(cols[i]) * p + cols[j]];
      double& upper = prob.xtx[static_cast<std::size_t>(cols[j]) * p + cols[i]];
      lower = upper = 0.5 * (lower + upper);
    }
  VectorXd v = gather(prob.xty, cols);
  llt.matrixL().solveInPlace(v);
  scatter(v, prob.xty, cols);
  return basis;
}

void scam_to_basis(const ScamBasis& basis, Vec& coef) {
  if (basis.cols.empty()) return;
  const VectorXd v = lower_factor(basis).transpose().triangularView<Eigen::Upper>() *
                     gather(coef, basis.cols);
  scatter(v, coef, basis.cols);
}

void scam_from_basis(const ScamBasis& basis, Vec& coef) {
  if (basis.cols.empty()) return;
  VectorXd v = gather(coef, basis.cols);
  lower_factor(basis).transpose().triangularView<Eigen::Upper>().solveInPlace(v);
  scatter(v, coef, basis.cols);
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
