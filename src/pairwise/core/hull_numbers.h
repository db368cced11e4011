// Scalar arithmetic of the concave hull. The hull must give the same numbers as
// the reference algorithm does on input printed with 4 decimals, so rounding,
// exp, log, orientation and min/max are fixed here instead of taken from the
// platform.
#pragma once

#include <cmath>

namespace concave {
namespace detail {

// x printed with at most 4 decimals (half to even on the 4th) and read back;
// outside (1e-5, 2147483647) it keeps as many significant digits as "%.*g"
// would with a precision growing with the magnitude. Locale-free.
double round4(double x);

// x printed as "%.*g" with that precision and read back, locale-free.
double reprint_g(double x, int precision);

// fdlibm's exponential and natural logarithm, bit for bit (ref_exp(1) is
// the correctly rounded e).
double ref_exp(double x);
double ref_log(double x);

// Exact sign of (ay - cy)(bx - cx) - (ax - cx)(by - cy): +1 when c lies to
// the right of the line from a to b (y up), -1 to the left, 0 on it.
int orient3_sign(double ax, double ay, double bx, double by, double cx, double cy);

// Minimum and maximum with -0 below +0, so that boxes come out with the same
// signed zeros as the reference. The inputs never hold NaN.
inline bool ref_less(double a, double b) {
  if (a == b) return a == 0 && std::signbit(a) && !std::signbit(b);
  return a < b;
}
inline double ref_min(double a, double b) { return ref_less(b, a) ? b : a; }
inline double ref_max(double a, double b) { return ref_less(a, b) ? b : a; }

}  // namespace detail
}  // namespace concave
