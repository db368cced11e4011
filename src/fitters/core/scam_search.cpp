// The step-length search along a direction in log smoothing parameters: the
// inner step of the smoothing-parameter search of the monotone penalised fit.
#include "fitters/core/scam_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "shared/eigen.h"

namespace raravuzi {

namespace {

using Vec = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The Wolfe conditions, loose as a quasi-Newton direction wants them (its
// unit step is usually right, and the secant update needs a step, not a
// minimiser): f falls by at least 1e-4 of what the slope promises, and the
// slope is reduced to at most 0.9 of its start.
constexpr double kC1 = 1e-4;
constexpr double kC2 = 0.9;
// A step this close to 1 (about sqrt(eps)) is the unit step.
constexpr double kUnitTol = 1.5e-8;
// Trials of each phase. 30 backtracking steps shrink alpha by at least
// 2^-30, below alpha_min for any direction the search makes (its largest
// move is at most 5, rho's scale at least 1). With the search's alpha_max of
// at most 2 the expansion ends at its first doubling; 40 only bounds it. A zoom bracket that
// shrinks by the guard's 0.8 per trial is 1e-4 of its start after 40, and
// the curvature test ends a zoom long before.
constexpr int kMaxBacktracks = 30;
constexpr int kMaxExpansions = 40;
constexpr int kMaxZooms = 40;
// A backtracking step stays within [0.1, 0.5] of the last one, so that one
// poor interpolation neither stalls nor overshoots; half the step where the
// interpolation has no answer.
constexpr double kMinShrink = 0.1;
constexpr double kMaxShrink = 0.5;
// A zoom trial lies at least this share of the bracket inside its good end.
constexpr double kZoomGuard = 0.2;
// A step that moved rho by more than 0.99 of the cap on one move (5 in
// norm, in scam_search_finish) was held back by it.
constexpr double kMaxStepSeen = 4.95;

struct Trial {
  double a = 0.0;
  Vec x;
  ScamScore score;
  double f = kInf;
  double d = kNaN;  // slope along dir, once computed
};

class LineSearch {
 public:
  LineSearch(const ScamScorer& score_at, const Vec& rho, const Vec& dir, double dir_norm,
             double slope, double f0)
      : score_at_(score_at), rho_(rho), dir_(dir), norm_(dir_norm), slope_(slope), f0_(f0) {}

  Trial trial(double a) {
    last_tried_ = a;
    Trial t;
    t.a = a;
    t.x = point(a);
    t.score = score_at_(t.x);
    t.f = t.score.ok ? t.score.gcv : kInf;
    return t;
  }
  bool sufficient(const Trial& t) const { return t.f <= f0_ + kC1 * t.a * slope_; }
  // The slope at a trial, from its gradient.
  double slope_at(Trial& t) const {
    double d = kNaN;
    if (t.score.grad.size() == dir_.size()) {
      d = 0.0;
      for (std::size_t i = 0; i < dir_.size(); ++i) d += t.score.grad[i] * dir_[i];
    }
    t.d = d;
    return d;
  }
  bool curvature(double d) const { return d >= kC2 * slope_; }

  ScamStep accept(Trial&& t, bool update) const {
    ScamStep s;
    s.x = std::move(t.x);
    s.score = std::move(t.score);
    s.f = t.f;
    s.alpha = t.a;
    s.update = update;
    s.max_step = last_tried_ * norm_ > kMaxStepSeen;
    s.failed = false;
    return s;
  }
  // No acceptable step: the search stays at rho, scored again.
  ScamStep fail(double alpha) const {
    ScamStep s;
    s.x = rho_;
    s.score = score_at_(rho_);
    s.f = s.score.ok ? s.score.gcv : kInf;
    s.alpha = alpha;
    s.update = true;
    s.max_step = false;
    s.failed = true;
    return s;
  }

  // Safeguarded quadratic interpolation between lo, which meets the
  // sufficient-decrease test but not the curvature test, and hi.
  ScamStep zoom(Trial&& lo_trial, double hi, double f_hi) {
    double lo = lo_trial.a, f_lo = lo_trial.f, d_lo = lo_trial.d;
    double last_d = d_lo;
    double w = hi - lo;
    Trial t;
    for (int k = 1; k <= kMaxZooms; ++k) {
      const double q = -d_lo * w * w / (2.0 * (f_hi - f_lo - d_lo * w));
      const double a = std::isnan(q) ? q : lo + std::max(kZoomGuard * w, q);
      t = trial(a);
      if (!sufficient(t)) {
        hi = a;
        f_hi = t.f;
        w = a - lo;
      } else {
        last_d = slope_at(t);
        if (!curvature(last_d)) {
          lo = a;
          f_lo = t.f;
          d_lo = last_d;
          w = hi - a;
        }
      }
      if (std::fabs(last_d) <= kC2 * std::fabs(slope_) || w < alpha_min_) break;
    }
    if (!curvature(last_d)) {
      Trial back;
      back.a = lo;
      back.x = point(lo);
      back.score = score_at_(back.x);
      back.f = f_lo;
      return accept(std::move(back), false);
    }
    return accept(std::move(t), true);
  }

  ScamStep run(double alpha_max, double alpha_min) {
    alpha_min_ = alpha_min;
    Trial cur = trial(1.0);
    double prev_a = 0.0, prev_f = 0.0;
    for (int computed = 0; !sufficient(cur);) {
      if (cur.a < alpha_min) return fail(cur.a);
      const double alpha = cur.a, f = cur.f;
      double a;
      if (alpha == 1.0) {
        a = -slope_ / (2.0 * (f - f0_ - slope_));
      } else {
        const double r1 = f - f0_ - alpha * slope_;
        const double r2 = prev_f - f0_ - prev_a * slope_;
        const double ca = (r1 / (alpha * alpha) - r2 / (prev_a * prev_a)) / (alpha - prev_a);
        const double cb =
            (-prev_a * r1 / (alpha * alpha) + alpha * r2 / (prev_a * prev_a)) / (alpha - prev_a);
        a = ca == 0.0 ? -slope_ / (2.0 * cb)
                      : (-cb + std::sqrt(cb * cb - 3.0 * ca * slope_)) / (3.0 * ca);
        a = std::min(a, kMaxShrink * alpha);
      }
      // A NaN step (a negative discriminant, or a NaN trial value) would pass
      // every bound below and never fall under alpha_min: halve instead.
      if (std::isnan(a)) a = kMaxShrink * alpha;
      a = std::max(a, kMinShrink * alpha);
      // Out of backtracking computations: the last trial failed sufficient
      // decrease, so it is not a step to take.
      if (++computed == kMaxBacktracks) return fail(alpha);
      prev_a = alpha;
      prev_f = f;
      cur = trial(a);
    }
    slope_at(cur);
    if (curvature(cur.d)) return accept(std::move(cur), true);
    if (std::fabs(cur.a - 1.0) < kUnitTol) {
      if (norm_ < 5.0) return expand(std::move(cur), alpha_max);
      return accept(std::move(cur), false);
    }
    return zoom(std::move(cur), prev_a, prev_f);
  }

 private:
  Vec point(double a) const {
    Vec x(rho_.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = rho_[i] + a * dir_[i];
    return x;
  }

  // Doubling while a step decreases GCV enough but the slope is still steep.
  ScamStep expand(Trial&& start, double alpha_max) {
    Trial lo = std::move(start);
    double last_d = lo.d;
    Trial t;
    bool suff = false;
    for (int k = 1; k <= kMaxExpansions; ++k) {
      t = trial(std::min(alpha_max, 2.0 * lo.a));
      suff = sufficient(t);
      if (suff) last_d = slope_at(t);
      if (!suff || curvature(t.d) || t.a >= alpha_max || k == kMaxExpansions) break;
      lo = std::move(t);
    }
    if (std::fabs(t.a - 1.0) < kUnitTol) return accept(std::move(t), curvature(last_d));
    if (!suff) {
      const double hi = t.a, f_hi = t.f;
      return zoom(std::move(lo), hi, f_hi);
    }
    const bool update = curvature(t.d);
    return accept(std::move(t), update);
  }

  const ScamScorer& score_at_;
  const Vec& rho_;
  const Vec& dir_;
  double norm_, slope_, f0_;
  double alpha_min_ = 0.0;
  double last_tried_ = 0.0;
};

}  // namespace

ScamStep scam_line_search(const ScamScorer& score_at, const Vec& rho, const Vec& dir,
                          double dir_norm, double slope, double f0, double alpha_max,
                          double alpha_min) {
  LineSearch ls(score_at, rho, dir, dir_norm, slope, f0);
  return ls.run(alpha_max, alpha_min);
}

namespace {

using Eigen::VectorXd;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixView = Eigen::Map<const RowMatrix>;
using VectorView = Eigen::Map<const VectorXd>;

// The first fit's smoothing parameters, every lambda_j: enough to hold an
// increment that the data push towards 0 off exp(-inf), light enough that
// the data lead; monotone-only penalties are per mean square of y by then,
// so it reads no unit of y.
constexpr double kFirstLambda = 0.05;
// The start value of a smoothing parameter is the block's Hessian norm over
// its penalty's, plus this fraction of the same ratio taken without the
// residual term of the Hessian: that keeps the log finite where the
// residual term cancels the rest, in the block's own units.
constexpr double kStartFloor = 1e-4;
// The step in rho of the finite-difference Hessian: its truncation error is
// of this order relative to the curvature, and the inner fit's rounding
// reaches it only as some 1e-7; a start for B needs neither to be smaller.
constexpr double kHessianProbe = 1e-4;
// The start Hessian's eigenvalues are taken absolute (a negative one still
// says how curved GCV is) and raised to this fraction of the largest, so that
// a flat direction does not give B a huge eigenvalue whose steps the cap on
// a move would cut anyway.
constexpr double kEigenFloor = 1e-4;
// A smoothing parameter whose gradient is at most this fraction of |GCV| +
// |scale| is held while the others move: it can gain GCV only below that.
constexpr double kActiveTol = 1e-6;
// No trial moves rho further than this, in norm or in any coordinate: a
// factor e^5, about 150, in lambda per step.
constexpr double kMaxMove = 5.0;
// The longest step along a direction, twice the quasi-Newton step.
constexpr double kMaxAlpha = 2.0;
// rho's resolution: a move below this fraction of max(1, |rho|) changes
// lambda by too little for GCV to see. The line search's smallest step and
// the step stop read it.
constexpr double kRhoResolution = 1e-7;
// The search stops when every |g_i| R is at most this fraction of GCV, about
// eps^(1/3): a further quasi-Newton step would gain about eps^(2/3) of GCV,
// below what the inner fit's convergence resolves.
constexpr double kGradStop = 6.0554e-06;
// The inverse-Hessian update is skipped when B y already matches s to this
// fraction of the gradients, these taken relative to GCV.
constexpr double kSecantTol = 1e-6;
// A search that has met no stop test in 200 quasi-Newton steps (a dozen is
// usual) is cycling on rounding.
constexpr int kMaxIterations = 200;
// Five capped steps in a row: GCV keeps falling along a direction without a
// minimum in reach (a penalty the data never resist), and lambda has moved
// by e^25, where the fit no longer changes.
constexpr int kMaxCappedSteps = 5;

// A score the search may stand on: converged, with a finite GCV (n - edf = 0
// makes it infinite or NaN).
bool usable(const ScamScore& s) { return s.ok && std::isfinite(s.gcv); }

// max(1, max_i |rho_i|), the scale that rho's moves are read against.
double rho_scale(const Vec& rho) {
  double r = 1.0;
  for (double x : rho) r = std::max(r, std::fabs(x));
  return r;
}

double active_threshold(double gcv, double scale) {
  return kActiveTol * (std::fabs(gcv) + std::fabs(scale));
}

bool none(const std::vector<char>& flags) {
  return std::none_of(flags.begin(), flags.end(), [](char c) { return c != 0; });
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
// mean square of y, so that its start fit at kFirstLambda and its rules that
// read the size of rho are the same for y in any units. Returns, per
// penalty, the factor its matrix was multiplied by.
Vec penalties_per_unit_of_y(ScamProblem& prob) {
  const int m = static_cast<int>(prob.penalties.size());
  Vec unit(m, 1.0);
  const double ms = scam_mean_square_y(prob);
  for (int k = 0; k < m; ++k) {
    if (!on_monotone_only(prob, k)) continue;
    unit[k] = ms;
    for (double& x : prob.penalties[k]) x *= ms;
  }
  return unit;
}

// Start values from the first fit: each penalty scaled to the unpenalised
// Hessian F - diag(d2 r), F = D X'X D, over its block.
Vec start_rho(const ScamProblem& prob, const ScamFit& first, const std::vector<int>& block_first,
              const std::vector<int>& block_size) {
  const int p = prob.n_coef;
  const int m = static_cast<int>(prob.penalties.size());
  const MatrixView xtx(prob.xtx.data(), p, p);
  Vec rho(m);
  for (int k = 0; k < m; ++k) {
    const int lo = block_first[k], n = std::max(block_size[k], 0);
    double sh = 0.0, sf = 0.0, ss = 0.0;
    if (n > 0) {
      VectorXd d1(n), d2r(n);
      for (int i = 0; i < n; ++i) {
        const bool mono = prob.mono[lo + i];
        d1[i] = mono ? first.coef[lo + i] : 1.0;
        d2r[i] = mono ? first.coef[lo + i] * first.xt_resid[lo + i] : 0.0;
      }
      RowMatrix f = d1.asDiagonal() * xtx.block(lo, lo, n, n) * d1.asDiagonal();
      sf = f.squaredNorm();
      f.diagonal() -= d2r;
      sh = f.squaredNorm();
      ss = MatrixView(prob.penalties[k].data(), p, p).block(lo, lo, n, n).squaredNorm();
    }
    // A block without data has no scale of its own: the floor is then
    // kStartFloor itself. A block of no coefficients gives 0 / 0, NaN.
    const double floor = sf > 0.0 ? kStartFloor * std::sqrt(sf / ss) : kStartFloor;
    rho[k] = std::log(std::sqrt(sh / ss) + floor);
  }
  return rho;
}

// The GCV Hessian at rho by forward differences of the analytic gradient g,
// symmetrised; false where a probe's score is not usable.
bool difference_hessian(const ScamProblem& prob, const Vec& rho, const Vec& g, Vec& warm,
                        Vec& hessian) {
  const int m = static_cast<int>(rho.size());
  hessian.assign(static_cast<std::size_t>(m) * m, 0.0);
  Eigen::Map<RowMatrix> h(hessian.data(), m, m);
  for (int j = 0; j < m; ++j) {
    Vec probe = rho;
    probe[j] += kHessianProbe;
    const ScamScore plus = scam_gcv(probe, prob, warm);
    if (!usable(plus)) return false;
    h.col(j) = (VectorView(plus.grad.data(), m) - VectorView(g.data(), m)) / kHessianProbe;
  }
  h = ((h + h.transpose()) * 0.5).eval();
  return true;
}

}  // namespace

ScamSearchStart scam_search_start(ScamProblem prob, const Vec& start_coef,
                                  const std::vector<int>& block_first,
                                  const std::vector<int>& block_size) {
  const int p = prob.n_coef;
  const int m = static_cast<int>(prob.penalties.size());
  ScamSearchStart st;
  std::vector<char> held(p, 0);
  for (int k = 0; k < m; ++k)
    for (int i = block_first[k]; i < block_first[k] + block_size[k]; ++i) held[i] = 1;
  st.basis = scam_free_basis(prob, held);
  st.prob = std::move(prob);
  if (st.basis.singular) return st;
  st.unit = penalties_per_unit_of_y(st.prob);

  Vec warm(start_coef.begin(), start_coef.begin() + p);
  scam_to_basis(st.basis, warm);
  for (int i = 0; i < p; ++i)
    if (st.prob.mono[i]) warm[i] = std::log(warm[i]);
  const ScamFit first = scam_inner_fit(st.prob, Vec(m, kFirstLambda), warm);
  if (!first.converged) return st;
  warm = first.work_coef;
  st.rho = start_rho(st.prob, first, block_first, block_size);
  st.score = scam_gcv(st.rho, st.prob, warm);
  if (!usable(st.score)) return st;
  if (!difference_hessian(st.prob, st.rho, st.score.grad, warm, st.hessian)) return st;
  st.warm = st.score.fit.work_coef;
  st.ok = true;
  return st;
}

Vec scam_inverse_hessian(const Vec& values, const Vec& vectors) {
  const int m = static_cast<int>(values.size());
  VectorXd d = VectorView(values.data(), m).cwiseAbs();
  double dmax = 0.0;
  for (int k = 0; k < m; ++k)
    if (d[k] > dmax) dmax = d[k];
  for (int k = 0; k < m; ++k)
    if (d[k] < kEigenFloor * dmax) d[k] = kEigenFloor * dmax;
  const MatrixView v(vectors.data(), m, m);
  Vec b(static_cast<std::size_t>(m) * m);
  Eigen::Map<RowMatrix>(b.data(), m, m).noalias() = v * d.cwiseInverse().asDiagonal() * v.transpose();
  return b;
}

std::vector<char> scam_active_set(const Vec& g, double gcv, double scale) {
  const double thr = active_threshold(gcv, scale);
  std::vector<char> active(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) active[i] = std::fabs(g[i]) > thr;
  return active;
}

Vec scam_direction(const Vec& inv_hessian, const Vec& g, const std::vector<char>& active) {
  const int m = static_cast<int>(g.size());
  const MatrixView b(inv_hessian.data(), m, m);
  const VectorView gv(g.data(), m);
  VectorXd g_active = gv;
  for (int i = 0; i < m; ++i)
    if (!active[i]) g_active[i] = 0.0;
  VectorXd dir = -(b * g_active);
  for (int i = 0; i < m; ++i)
    if (!active[i]) dir[i] = 0.0;
  if (dir.dot(gv) >= 0.0) dir = -b.diagonal().cwiseProduct(gv);
  return Vec(dir.data(), dir.data() + m);
}

namespace {

// The quasi-Newton iterations of scam_quasi_newton.
class QuasiNewton {
 public:
  QuasiNewton(const ScamScorer& score_at, Vec rho, ScamScore score, Vec inv_hessian)
      : score_at_(score_at), m_(static_cast<int>(rho.size())), rho_(std::move(rho)),
        gcv_(score.gcv), score_(std::move(score)), g_(score_.grad), b_(std::move(inv_hessian)) {
    active_ = scam_active_set(g_, gcv_, score_.scale);
    if (none(active_)) active_.assign(m_, 1);
  }

  ScamIterations run() {
    for (int iter = 1;; ++iter) {
      const Vec rho_old = rho_, g_old = g_;
      const double f_prev = gcv_;
      ScamStep step = line_search();
      if (!usable(step.score)) return {};
      const Vec s = scaled(dir_, step.alpha);
      rho_ = std::move(step.x);
      gcv_ = step.f;
      score_ = std::move(step.score);
      g_ = score_.grad;
      if (step.update) update_inverse_hessian(s, g_old, iter == 1 ? step.alpha : 1.0);
      capped_ = step.max_step ? capped_ + 1 : 0;
      if (const std::optional<ScamStop> stop = stop_test(step.failed, rho_old, iter))
        return {true, std::move(rho_), std::move(score_), gcv_, *stop, iter};
      const double thr = active_threshold(gcv_, score_.scale);
      active_ = scam_active_set(g_, gcv_, score_.scale);
      if (none(active_) && std::fabs(f_prev - gcv_) > thr) active_.assign(m_, 1);
    }
  }

 private:
  static Vec scaled(const Vec& v, double a) {
    Vec out(v);
    for (double& x : out) x *= a;
    return out;
  }

  // The direction, capped to kMaxMove in norm, and the step along it.
  ScamStep line_search() {
    dir_ = scam_direction(b_, g_, active_);
    Eigen::Map<VectorXd> dir(dir_.data(), m_);
    const VectorView g(g_.data(), m_);
    double norm = dir.norm();
    if (norm > kMaxMove) {
      dir *= kMaxMove / norm;
      norm = kMaxMove;
    }
    const double slope = dir.dot(g);
    const double dir_max = dir.cwiseAbs().maxCoeff();
    const double alpha_max = std::min(kMaxMove / dir_max, kMaxAlpha);
    const double alpha_min = kRhoResolution / (dir_max / rho_scale(rho_));
    return scam_line_search(score_at_, rho_, dir_, norm, slope, gcv_, alpha_max, alpha_min);
  }

  // The inverse BFGS update (I - c s y') B (I - c y s') + c s s', c = 1/(y's),
  // with y the change of the gradient; skipped where B y already matches s.
  // In the first iteration B is first scaled by the step length taken.
  void update_inverse_hessian(const Vec& s_vec, const Vec& g_old, double first_scale) {
    Eigen::Map<RowMatrix> b(b_.data(), m_, m_);
    const VectorView s(s_vec.data(), m_);
    const VectorXd y = VectorView(g_.data(), m_) - VectorView(g_old.data(), m_);
    VectorXd by = b * y;
    bool settled = true;
    for (int i = 0; i < m_ && settled; ++i)
      settled = std::fabs(s[i] - by[i]) * std::fabs(gcv_) <
                kSecantTol * std::max(std::fabs(g_old[i]), std::fabs(g_[i]));
    if (settled) return;
    b *= first_scale;
    const double c = 1.0 / y.dot(s);
    by.noalias() = b * y;
    b.noalias() -= c * s * by.transpose();
    const VectorXd w = b * y;
    b.noalias() -= c * w * s.transpose();
    b.noalias() += c * s * s.transpose();
  }

  // The first stop test that holds, in order; none where the search goes on.
  std::optional<ScamStop> stop_test(bool failed, const Vec& rho_old, int iter) const {
    const double r = rho_scale(rho_);
    double grad_test = 0.0, move_test = 0.0;
    for (int i = 0; i < m_; ++i) {
      grad_test = std::max(grad_test, std::fabs(g_[i]) * r);
      move_test = std::max(move_test, std::fabs(rho_[i] - rho_old[i]) / r);
    }
    if (failed) return ScamStop::line_search;
    if (grad_test <= kGradStop * std::fabs(gcv_)) return ScamStop::gradient;
    if (move_test <= kRhoResolution) return ScamStop::step;
    if (iter == kMaxIterations) return ScamStop::iterations;
    if (capped_ == kMaxCappedSteps) return ScamStop::max_steps;
    return std::nullopt;
  }

  const ScamScorer& score_at_;
  const int m_;
  Vec rho_;
  double gcv_;
  ScamScore score_;
  Vec g_, b_, dir_;
  std::vector<char> active_;
  int capped_ = 0;
};

}  // namespace

ScamIterations scam_quasi_newton(const ScamScorer& score_at, Vec rho, ScamScore score,
                                 Vec inv_hessian) {
  return QuasiNewton(score_at, std::move(rho), std::move(score), std::move(inv_hessian)).run();
}

ScamSearchResult scam_search_finish(ScamSearchStart&& start, const Vec& values, const Vec& vectors) {
  ScamSearchResult out;
  if (!start.ok) return out;
  const std::size_t m = start.rho.size();
  if (values.size() != m || vectors.size() != m * m)
    throw std::invalid_argument("the eigen decomposition must have " + std::to_string(m) +
                                " values and " + std::to_string(m) + " x " + std::to_string(m) +
                                " vectors");
  ScamIterations it{true, std::move(start.rho), std::move(start.score), 0.0,
                    ScamStop::no_penalties, 0};
  it.gcv = it.score.gcv;
  if (m > 0) {
    const ScamScorer score_at = [&](const Vec& x) { return scam_gcv(x, start.prob, start.warm); };
    it = scam_quasi_newton(score_at, std::move(it.rho), std::move(it.score),
                           scam_inverse_hessian(values, vectors));
  }
  if (!it.ok || !std::isfinite(it.gcv)) return out;
  out.ok = true;
  out.coef = std::move(it.score.fit.coef);
  scam_from_basis(start.basis, out.coef);
  out.rho = std::move(it.rho);
  for (std::size_t k = 0; k < m; ++k) out.rho[k] += std::log(start.unit[k]);
  out.gcv = it.gcv;
  out.stop = it.stop;
  out.iterations = it.iterations;
  return out;
}

}  // namespace raravuzi
