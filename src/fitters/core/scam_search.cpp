// The step-length search along a direction in log smoothing parameters: the
// inner step of the smoothing-parameter search of the monotone penalised fit.
#include "fitters/core/scam_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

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

ScamStep scam_line_search(const ScamProblem& prob, Vec& warm, const Vec& rho, const Vec& dir,
                          double dir_norm, double slope, double f0, double alpha_max,
                          double alpha_min) {
  const ScamScorer score_at = [&](const Vec& x) { return scam_gcv(x, prob, warm); };
  return scam_line_search(score_at, rho, dir, dir_norm, slope, f0, alpha_max, alpha_min);
}


}  // namespace raravuzi
