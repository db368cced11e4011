// Tail probabilities of the normal, t and F distributions and the normal
// quantile. The t and F tails share one regularised incomplete beta function,
// evaluated by its continued fraction with the forward recurrence.
#include "stats/distributions.h"

#include "shared/log_gamma.h"

#include <cmath>
#include <limits>

namespace raravuzi {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSqrt2 = 1.4142135623730951;

// 1 + d1/(1 + d2/(1 + ...)) of the incomplete beta function.
double incbeta_cf(double a, double b, double x) noexcept {
  // When the newest convergent pair leaves [kSmall, kBig] in magnitude, all four values are
  // divided by its larger magnitude, so up to 20000 terms can run without overflow or underflow
  // while every ratio stays the same.
  constexpr double kBig = 1e150;
  constexpr double kSmall = 1e-150;
  // These seeds make the first step give A = 1 + d1 and B = 1, so f starts at 1 + d1 as the
  // fraction requires.
  double a_prev = 1.0, b_prev = 0.0;  // A_{i-2}, B_{i-2}
  double a_cur = 1.0, b_cur = 1.0;    // A_{i-1}, B_{i-1}
  double f = 1.0;
  // If the fraction has not converged after 20000 terms, the last convergent is returned.
  for (int i = 1; i <= 20000; ++i) {
    // m = floor(i/2), so odd i uses the odd term with that m and even i uses the even term; for
    // example i = 3 gives m = 1 with the odd formula.
    const double m = static_cast<double>(i / 2);
    const double d = (i % 2 == 1)
                         ? -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))
                         : m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m));
    const double a_next = a_cur + d * a_prev;
    const double b_next = b_cur + d * b_prev;
    a_prev = a_cur;
    b_prev = b_cur;
    a_cur = a_next;
    b_cur = b_next;
    // Rescale the last two convergent pairs together so that their ratios,
    // and hence the recurrence, are unchanged.
    const double s = std::fmax(std::fabs(a_cur), std::fabs(b_cur));
    // The s > 0 test leaves a pair that is entirely zero alone rather than dividing it by zero.
    if (s > kBig || (s > 0 && s < kSmall)) {
      a_cur /= s;
      b_cur /= s;
      a_prev /= s;
      b_prev /= s;
    }
    const double f_next = a_cur / b_cur;
    // The loop stops only from the second convergent on, once the relative change is at most
    // 1e-15; for example, 2.0 moving by 1e-15 stops, since 2e-15 >= 1e-15.
    const bool converged = i >= 2 && std::fabs(f_next) * 1e-15 >= std::fabs(f_next - f);
    f = f_next;
    if (converged) break;
  }
  return f;
}

// Regularised I_x(a, b); y = 1 - x comes from the caller, computed without
// the cancellation of 1 - x.
double incomplete_beta(double a, double b, double x, double y) noexcept {
  // Both ends return before std::log can see a zero argument.
  if (x <= 0) return 0.0;
  if (y <= 0) return 1.0;
  // The prefactor x^a y^b / B(a, b) is built in logs, so large degrees of freedom cannot overflow
  // the gamma functions.
  const double log_front = log_gamma(a + b) - log_gamma(a) - log_gamma(b) + a * std::log(x) +
                           b * std::log(y);
  // The fraction converges fast only left of the mode; mirror beyond it.
  if (x < (a + 1) / (a + b + 2)) return std::exp(log_front) / (a * incbeta_cf(a, b, x));
  return 1.0 - std::exp(log_front) / (b * incbeta_cf(b, a, y));
}

// Infinite df, or df above 1e10, is handled by the normal distribution.
bool t_normal_limit(double df) noexcept { return std::isinf(df) || df > 1e10; }

// P(|T| > |t|) for finite df.
double t_two_sided_beta(double t, double df) noexcept {
  const double t2 = t * t;
  // Passing y as t2/(t2 + df) avoids computing 1 - x. At t = 0, y is 0, so the result is exactly
  // 1.
  return incomplete_beta(df / 2, 0.5, df / (t2 + df), t2 / (t2 + df));
}

}  // namespace

// erfc keeps the tail accurate for large x, where 1 minus the lower probability would cancel.
double pnorm_upper(double x) noexcept { return 0.5 * std::erfc(x / kSqrt2); }

double norm_quantile(double p) noexcept {
  if (p <= 0) return -kInf;
  if (p >= 1) return kInf;
  const double q = p - 0.5;
  // Central p uses one rational function in r. Otherwise r is built from the log of the smaller
  // tail.
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((2.5090809287301226727e+3 * r + 3.3430575583588128105e+4) * r +
                 6.7265770927008700853e+4) * r + 4.5921953931549871457e+4) * r +
               1.3731693765509461125e+4) * r + 1.9715909503065514427e+3) * r +
             1.3314166789178437745e+2) * r + 3.3871328727963666080e+0) /
           (((((((5.2264952788528545610e+3 * r + 2.8729085735721942674e+4) * r +
                 3.9307895800092710610e+4) * r + 2.1213794301586595867e+4) * r +
               5.3941960214247511077e+3) * r + 6.8718700749205790830e+2) * r +
             4.2313330701600911252e+1) * r + 1.0);
  }
  double r = q < 0 ? p : 1.0 - p;
  r = std::sqrt(-std::log(r));
  double z;
  if (r <= 5.0) {
    r -= 1.6;
    z = (((((((7.74545014278341407640e-4 * r + 2.27238449892691845833e-2) * r +
              2.41780725177450611770e-1) * r + 1.27045825245236838258e+0) * r +
            3.64784832476320460504e+0) * r + 5.76949722146069140550e+0) * r +
          4.63033784615654529590e+0) * r + 1.42343711074968357734e+0) /
        (((((((1.05075007164441684324e-9 * r + 5.47593808499534494600e-4) * r +
              1.51986665636164571966e-2) * r + 1.48103976427480074590e-1) * r +
            6.89767334985100004550e-1) * r + 1.67638483018380384940e+0) * r +
          2.05319162663775882187e+0) * r + 1.0);
  } else {
    r -= 5.0;
    z = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r +
              1.24266094738807843860e-3) * r + 2.65321895265761230930e-2) * r +
            2.96560571828504891230e-1) * r + 1.78482653991729133580e+0) * r +
          5.46378491116411436990e+0) * r + 6.65790464350110377720e+0) /
        (((((((2.04426310338993978564e-15 * r + 1.42151175831644588870e-7) * r +
              1.84631831751005468180e-5) * r + 7.86869131145613259100e-4) * r +
            1.48753612908506148525e-2) * r + 1.36929880922735805310e-1) * r +
          5.99832206555887937690e-1) * r + 1.0);
  }
  return q < 0 ? -z : z;
}

double pt_upper(double t, double df) noexcept {
  if (std::isnan(t) || std::isnan(df) || df <= 0) return kNaN;
  if (t_normal_limit(df)) return pnorm_upper(t);
  // For negative t the upper tail is 1 minus half the two-sided value. For example, t = -2 gives 1
  // - P(T > 2).
  const double tail = 0.5 * t_two_sided_beta(t, df);
  return t >= 0 ? tail : 1.0 - tail;
}

double pt_two_sided(double t, double df) noexcept {
  if (std::isnan(t) || std::isnan(df) || df <= 0) return kNaN;
  // Under the normal limit, 2 P(Z > |t|) equals erfc(|t| / sqrt 2).
  if (t_normal_limit(df)) return std::erfc(std::fabs(t) / kSqrt2);
  return t_two_sided_beta(t, df);
}

double pf_upper(double f, double df1, double df2) noexcept {
  if (std::isnan(f) || std::isnan(df1) || std::isnan(df2) || df1 <= 0 || df2 <= 0) return kNaN;
  if (f <= 0) return 1.0;
  // Both x and y are formed as ratios over fd + df2, so neither comes from a subtraction. P(F > f)
  // is then I_x(df2/2, df1/2).
  const double fd = f * df1;
  return incomplete_beta(df2 / 2, df1 / 2, df2 / (fd + df2), fd / (fd + df2));
}

}  // namespace raravuzi
