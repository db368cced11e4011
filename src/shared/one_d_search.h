// The one-dimensional searches of the library: growing the upper end of a
// root's bracket, two root finders on a bracket and a minimiser on an
// interval. Header-only templates over the function, so that a search costs
// no indirect call per evaluation.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace raravuzi {

struct GrownBracket {
  double upper = 0;     // the last point evaluated
  double gap = 0;       // gap(upper)
  bool bounded = false; // false: gap stayed above zero up to the largest finite value
};

// The upper end of a bracket for the root of a gap that is positive at the
// lower end: from `start`, multiplied by `factor` while the gap stays above
// zero. Where the next step would overflow the largest finite value is tried
// last; a gap still above zero there leaves the root unbounded. A NaN gap
// stops the growth (bounded, with the NaN for the caller to judge).
template <class F>
GrownBracket grow_upper_end(F&& gap, double start, double factor) {
  GrownBracket b;
  b.upper = start;
  b.gap = gap(start);
  const double largest = std::numeric_limits<double>::max();
  while (b.gap > 0) {
    if (b.upper == largest) return b;
    const double next = b.upper * factor;
    b.upper = std::isfinite(next) ? next : largest;
    b.gap = gap(b.upper);
  }
  b.bounded = true;
  return b;
}

// Brent's zero finder on [a, b] with f(a) = fa and f(b) = fb already known.
// No sign change is required: without one it returns the point where its
// iteration stops.
template <class F>
double brent_root(F&& f, double a, double b, double fa, double fb, double tol) {
  if (fa == 0) return a;
  if (fb == 0) return b;
  double c = a, fc = fa, d = b - a, e = d;
  for (int iter = 0; iter < 1000; ++iter) {
    if ((fb > 0) == (fc > 0)) {
      c = a;
      fc = fa;
      d = e = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol1 = 0x1p-51 * std::fabs(b) + tol / 2;
    const double xm = (c - b) / 2;
    if (std::fabs(xm) <= tol1 || fb == 0) break;
    if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
      const double s = fb / fa;
      double p, q;
      if (a == c) {
        p = 2 * xm * s;
        q = 1 - s;
      } else {
        const double qq = fa / fc, r = fb / fc;
        p = s * (2 * xm * qq * (qq - r) - (b - a) * (r - 1));
        q = (qq - 1) * (r - 1) * (s - 1);
      }
      if (p > 0)
        q = -q;
      else
        p = -p;
      if (2 * p < std::min(3 * xm * q - std::fabs(tol1 * q), std::fabs(e * q))) {
        e = d;
        d = p / q;
      } else {
        d = e = xm;
      }
    } else {
      d = e = xm;
    }
    a = b;
    fa = fb;
    b += std::fabs(d) > tol1 ? d : (xm > 0 ? tol1 : -tol1);
    fb = f(b);
  }
  return b;
}

// Regula falsi on [lo, hi] with f(lo) = f_lo and f(hi) = f_hi of opposite
// signs, safeguarded by a bisection every third step (plain regula falsi can
// keep one end fixed and crawl). Stops when the bracket is narrower than
// `relative_width` of max(hi, 1), after at most 300 steps.
template <class F>
double regula_falsi(F&& f, double lo, double hi, double f_lo, double f_hi,
                    double relative_width) {
  auto keep_sign = [&](double x, double fx) {
    if ((fx > 0) == (f_lo > 0)) {
      lo = x;
      f_lo = fx;
    } else {
      hi = x;
      f_hi = fx;
    }
  };
  for (int i = 0; i < 300; ++i) {
    if (hi - lo <= std::max(hi, 1.0) * relative_width) return (lo + hi) / 2;
    double x = hi - (hi - lo) * f_hi / (f_hi - f_lo);
    if (!(x > lo && x < hi)) x = (lo + hi) / 2;
    const double fx = f(x);
    if (fx == 0) return x;
    keep_sign(x, fx);
    if (i % 3 == 2) {
      const double m = (lo + hi) / 2;
      keep_sign(m, f(m));
    }
  }
  return (lo + hi) / 2;
}

// Brent's golden-section and parabolic minimisation of f on [lower, upper],
// at most 500 iterations after the first evaluation.
template <class F>
double brent_minimise(F&& f, double lower, double upper, double tol) {
  const double golden = 0.3819660112501051;
  double a = lower, b = upper;
  double x = a + golden * (b - a), w = x, v = x;
  double fx = f(x), fw = fx, fv = fx;
  double step = 0.0, prev = 0.0;
  for (int iter = 0; iter < 500; ++iter) {
    const double xm = 0.5 * (a + b);
    const double tol1 = 1e-12 * std::fabs(x) + tol / 3.0;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) return x;
    bool golden_step = true;
    if (std::fabs(prev) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0)
        p = -p;
      else
        q = -q;
      r = prev;
      prev = step;
      if (!(std::fabs(p) >= std::fabs(0.5 * q * r) || p <= q * (a - x) || p >= q * (b - x))) {
        golden_step = false;
        step = p / q;
        const double u = x + step;
        if (u - a < tol2 || b - u < tol2) step = x < xm ? tol1 : -tol1;
      }
    }
    if (golden_step) {
      prev = x < xm ? b - x : a - x;
      step = golden * prev;
    }
    const double u = std::fabs(step) >= tol1 ? x + step : (step > 0.0 ? x + tol1 : x - tol1);
    const double fu = f(u);
    if (fu <= fx) {
      if (u < x)
        b = x;
      else
        a = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return x;
}

}  // namespace raravuzi
