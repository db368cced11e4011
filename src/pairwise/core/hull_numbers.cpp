// Rounding, fdlibm exp/log and the exact orientation sign of the concave hull.
#include "pairwise/core/hull_strict_fp.h"
#include "pairwise/core/hull_numbers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace concave {
namespace detail {

namespace {

// The text is built and read without the C library's locale: under a
// comma-decimal LC_NUMERIC, strtod would stop at the point.
double read_text(const char* first, const char* last) {
  // The result code is not checked, so any text from_chars cannot read leaves 0.
  double value = 0;
  std::from_chars(first, last, value);
  return value;
}

// memcpy moves the bit pattern without breaking strict aliasing.
std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The high word holds the sign, the exponent and the top 20 fraction bits, which are the ranges
// fdlibm tests.
std::uint32_t high_word(double x) { return static_cast<std::uint32_t>(bits_of(x) >> 32); }
std::uint32_t low_word(double x) { return static_cast<std::uint32_t>(bits_of(x)); }

double with_high_word(double x, std::uint32_t hi) {
  return from_bits((static_cast<std::uint64_t>(hi) << 32) | low_word(x));
}

int sign_of(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

double reprint_g(double x, int precision) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, precision);
  return read_text(buf, res.ptr);
}

double round4(double x) {
  const double a = std::fabs(x);
  // Tiny, huge, zero, infinite and NaN values skip the fixed-point path, whose integer part must
  // fit an int; 1e10 gets ceil(10 + 4) = 14 digits and infinity gets 17.
  if (!(a > 1e-5 && a < 2147483647.0)) {
    // fmax/fmin drop a NaN operand, so NaN and 0 get precision 5.
    const double p = std::ceil(std::fmin(std::fmax(std::log10(a), 1.0) + 4.0, 17.0));
    return reprint_g(x, static_cast<int>(p));
  }
  // c is the integer part, d the first four decimals truncated and r the rest: 3.14159 gives d =
  // 1415 with r near 0.9, so d becomes 1416; 2.99999 carries into c as 3 with d = 0.
  int c = static_cast<int>(a);
  const double f = (a - c) * 10000.0;
  unsigned d = static_cast<unsigned>(f);
  const double r = f - d;
  if (r > 0.5 || (r == 0.5 && (d & 1u) != 0)) ++d;
  if (d > 9999) {
    d = 0;
    ++c;
  }
  // Trailing zeros are dropped, leaving w digits: d = 0 prints no decimal point, and 2.5 gives d =
  // 5 with w = 1.
  int w = 4;
  while (w > 0 && d % 10 == 0) {
    d /= 10;
    --w;
  }
  char buf[64];
  char* p = buf;
  // The sign comes from x, so -0.00002 prints as "-0" and reads back as -0.0.
  if (x < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, c).ptr;
  if (w > 0) {
    *p++ = '.';
    // Digits are written right to left so that d's leading zeros stay: 0.05 gives d = 5 and w = 2,
    // so ".05".
    for (int k = w - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + d % 10);
      d /= 10;
    }
    p += w;
  }
  return read_text(buf, p);
}

// fdlibm's __ieee754_exp.
double ref_exp(double x) {
  static const double one = 1.0, halF[2] = {0.5, -0.5}, huge = 1.0e+300,
                      twom1000 = 9.33263618503218878990e-302,
                      o_threshold = 7.09782712893383973096e+02,
                      u_threshold = -7.45133219101941108420e+02,
                      ln2HI[2] = {6.93147180369123816490e-01, -6.93147180369123816490e-01},
                      ln2LO[2] = {1.90821492927058770002e-10, -1.90821492927058770002e-10},
                      invln2 = 1.44269504088896338700e+00, P1 = 1.66666666666666019037e-01,
                      P2 = -2.77777777770155933842e-03, P3 = 6.61375632143793436117e-05,
                      P4 = -1.65339022054652515390e-06, P5 = 4.13813679705723846039e-08;
  if (x == 1.0) return 2.718281828459045;
  std::uint32_t hx = high_word(x);
  const int xsb = static_cast<int>((hx >> 31) & 1);
  hx &= 0x7fffffff;
  double hi = 0, lo = 0;
  int k = 0;
  // NaN returns x + x, +infinity returns x and -infinity returns 0; any other out-of-range x
  // returns a product that overflows or underflows, as fdlibm's does.
  if (hx >= 0x40862E42) {
    if (hx >= 0x7ff00000) {
      if (((hx & 0xfffff) | low_word(x)) != 0) return x + x;
      return xsb == 0 ? x : 0.0;
    }
    if (x > o_threshold) return huge * huge;
    if (x < u_threshold) return twom1000 * twom1000;
  }
  // Reduces x to hi - lo = x - k ln2, with ln2 held in two parts; when |x| is close to ln2, k is 1
  // or -1 without a multiply.
  if (hx > 0x3fd62e42) {
    if (hx < 0x3FF0A2B2) {
      hi = x - ln2HI[xsb];
      lo = ln2LO[xsb];
      k = 1 - xsb - xsb;
    } else {
      // The cast truncates, so adding a half with x's sign rounds to nearest: x = 10 gives 14.43 +
      // 0.5, so k = 14.
      k = static_cast<int>(invln2 * x + halF[xsb]);
      const double t = k;
      hi = x - t * ln2HI[0];
      lo = t * ln2LO[0];
    }
    x = hi - lo;
  } else if (hx < 0x3e300000) {
    if (huge + x > one) return one + x;
  }
  const double t = x * x;
  const double c = x - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  if (k == 0) return one - ((x * c) / (c - 2.0) - x);
  const double y = one - ((lo - (x * c) / (2.0 - c)) - hi);
  // Adding to the exponent field in unsigned arithmetic, as fdlibm adds to
  // the high word.
  if (k >= -1021) return with_high_word(y, high_word(y) + (static_cast<std::uint32_t>(k) << 20));
  // For smaller k the exponent field takes k + 1000, and the multiply by twom1000 does the rest of
  // the scaling.
  return with_high_word(y, high_word(y) + (static_cast<std::uint32_t>(k + 1000) << 20)) *
         twom1000;
}

// fdlibm's __ieee754_log.
double ref_log(double x) {
  static const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10,
                      two54 = 1.80143985094819840000e+16, Lg1 = 6.666666666666735130e-01,
                      Lg2 = 3.999999999940941908e-01, Lg3 = 2.857142874366239149e-01,
                      Lg4 = 2.222219843214978396e-01, Lg5 = 1.818357216161805012e-01,
                      Lg6 = 1.531383769920937332e-01, Lg7 = 1.479819860511658591e-01;
  std::int32_t hx = static_cast<std::int32_t>(high_word(x));
  const std::uint32_t lx = low_word(x);
  int k = 0;
  // Zero gives -infinity and a negative value gives NaN; a subnormal is scaled by two54 with k
  // lowered by 54 to match.
  if (hx < 0x00100000) {
    if (((hx & 0x7fffffff) | lx) == 0) return -std::numeric_limits<double>::infinity();
    if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
    k -= 54;
    x *= two54;
    hx = static_cast<std::int32_t>(high_word(x));
  }
  if (hx >= 0x7ff00000) return x + x;
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  // i chooses exponent 0x3ff or 0x3fe for the fraction bits; in the second case x is halved and k
  // gains 1, so f = x - 1 stays small.
  std::int32_t i = (hx + 0x95f64) & 0x100000;
  x = with_high_word(x, static_cast<std::uint32_t>(hx | (i ^ 0x3ff00000)));
  k += (i >> 20);
  const double f = x - 1.0;
  if ((0x000fffff & (2 + hx)) < 3) {
    if (f == 0) {
      if (k == 0) return 0.0;
      const double dk = k;
      return dk * ln2_hi + dk * ln2_lo;
    }
    const double R = f * f * (0.5 - 0.33333333333333333 * f);
    if (k == 0) return f - R;
    const double dk = k;
    return dk * ln2_hi - ((R - dk * ln2_lo) - f);
  }
  // log(1 + f) = 2 atanh(s) with s = f / (2 + f), an odd series in s evaluated through z = s^2 and
  // w = z^2.
  const double s = f / (2.0 + f);
  const double dk = k;
  const double z = s * s;
  i = hx - 0x6147a;
  const double w = z * z;
  const std::int32_t j = 0x6b851 - hx;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  i |= j;
  const double R = t2 + t1;
  if (i > 0) {
    const double hfsq = 0.5 * f * f;
    if (k == 0) return f - (hfsq - s * (hfsq + R));
    return dk * ln2_hi - ((hfsq - (s * (hfsq + R) + dk * ln2_lo)) - f);
  }
  if (k == 0) return f - s * (f - R);
  return dk * ln2_hi - ((s * (f - R) - dk * ln2_lo) - f);
}

namespace {

// Error-free transformations: a + b = s + e and a * b = p + e exactly.
inline void two_sum(double a, double b, double& s, double& e) {
  // Knuth's two-sum needs no branch, and a and b may come in either order of size.
  s = a + b;
  const double bv = s - a;
  const double av = s - bv;
  e = (a - av) + (b - bv);
}

// Veltkamp's split leaves hi and lo each fitting half the significand, so products of the halves
// are exact.
inline void split(double a, double& hi, double& lo) {
  const double c = 134217729.0 * a;
  const double big = c - a;
  hi = c - big;
  lo = a - hi;
}

// e is what rounding dropped from a * b, exact as long as nothing overflows or underflows.
inline void two_product(double a, double b, double& p, double& e) {
  p = a * b;
  double ahi, alo, bhi, blo;
  split(a, ahi, alo);
  split(b, bhi, blo);
  const double err1 = p - ahi * bhi;
  const double err2 = err1 - alo * bhi;
  const double err3 = err2 - ahi * blo;
  e = alo * blo - err3;
}

// Twelve terms at most: the low and high part of six products.
struct Expansion {
  std::array<double, 12> c{};
  int n = 0;
  // The components stay non-overlapping in increasing magnitude, with zeros kept, and their exact
  // sum is the value, so sign() reads the largest nonzero one.
  void grow(double b) {
    double q = b;
    for (int i = 0; i < n; ++i) {
      double s, e;
      two_sum(q, c[i], s, e);
      c[i] = e;
      q = s;
    }
    c[n++] = q;
  }
  void add_product(double p, double q, bool negate) {
    double hi, lo;
    two_product(p, q, hi, lo);
    if (negate) {
      hi = -hi;
      lo = -lo;
    }
    grow(lo);
    grow(hi);
  }
  int sign() const {
    for (int i = n - 1; i >= 0; --i)
      if (c[i] != 0) return sign_of(c[i]);
    return 0;
  }
};

}  // namespace

// When l and r differ in sign, or l is 0, the subtraction cannot cancel and det's sign holds;
// otherwise a bound scaled by |l| + |r| decides before the exact path is taken.
int orient3_sign(double ax, double ay, double bx, double by, double cx, double cy) {
  const double l = (ay - cy) * (bx - cx);
  const double r = (ax - cx) * (by - cy);
  const double det = l - r;
  double s;
  if (l > 0) {
    if (r <= 0) return sign_of(det);
    s = l + r;
  } else if (l < 0) {
    if (r >= 0) return sign_of(det);
    s = -(l + r);
  } else {
    return sign_of(det);
  }
  const double bound = 3.3306690738754716e-16 * s;
  if (det >= bound || det <= -bound) return sign_of(det);
  // In the expanded determinant the cy * cx terms cancel, leaving six exact products.
  Expansion e;
  e.add_product(ay, bx, false);
  e.add_product(ay, cx, true);
  e.add_product(cy, bx, true);
  e.add_product(ax, cy, false);
  e.add_product(cx, by, false);
  e.add_product(ax, by, true);
  return e.sign();
}

}  // namespace detail
}  // namespace concave
