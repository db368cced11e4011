// The concave hull's scalar arithmetic: round4 against 4-decimal text read by
// the C library's correctly rounded parser, ref_exp and ref_log bit for bit
// against fdlibm (tables written by Java's StrictMath, see
// tools/FdlibmTables.java), orient3_sign against exact integer arithmetic.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <locale.h>
#include <random>
#include <string>
#include <vector>

#include "pairwise/core/hull_numbers.h"

namespace {

using concave::detail::orient3_sign;
using concave::detail::ref_exp;
using concave::detail::ref_log;
using concave::detail::ref_max;
using concave::detail::ref_min;
using concave::detail::round4;

struct FdlibmCase {
  std::uint64_t x, result;
};
#include "fdlibm_tables.inc"

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}
std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
double ulps(double x, int k) { return from_bits(bits(x) + static_cast<std::int64_t>(k)); }

// Same bits, or both NaN (fdlibm does not fix the NaN payload).
bool same(double got, double want) {
  return (std::isnan(got) && std::isnan(want)) || bits(got) == bits(want);
}

// ---- round4 -----------------------------------------------------------------

// The reference text: the 4 decimals of the rule, printed by snprintf and
// trimmed as text, or "%.*g" outside the decimal range; read by strtod in the
// "C" locale.
double round4_reference(double x) {
  char buf[128];
  const double a = std::fabs(x);
  if (a > 1e-5 && a < 2147483647.0) {
    long long c = static_cast<long long>(a);
    const double f = (a - static_cast<double>(c)) * 10000.0;
    long long d = static_cast<long long>(f);
    const double r = f - static_cast<double>(d);
    if (r > 0.5 || (r == 0.5 && d % 2 == 1)) ++d;
    if (d == 10000) {
      d = 0;
      ++c;
    }
    std::snprintf(buf, sizeof buf, "%s%lld.%04lld", x < 0 ? "-" : "", c, d);
    std::string s(buf);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    std::snprintf(buf, sizeof buf, "%s", s.c_str());
  } else {
    double lg = std::log10(a);
    if (std::isnan(lg) || lg < 1) lg = 1;
    const int p = static_cast<int>(std::ceil(lg + 4 > 17 ? 17 : lg + 4));
    std::snprintf(buf, sizeof buf, "%.*g", p, x);
  }
  return std::strtod(buf, nullptr);
}

struct RoundCase {
  double x, want;
};
// Worked by hand: ties at the 4th decimal (x/32 and x/64 are exact) go to the
// even digit, carries reach the integer part, and outside the decimal range
// the value comes back unchanged. 0.00005 is a double just above the tie, but
// its product with 10000 rounds to exactly 0.5, so it goes down to 0; the
// doubles nearest 0.00015 and 2147483646.99995 lie below their ties.
const std::vector<RoundCase> kRoundCases = {
    {1.23456, 1.2346},      {3.05, 3.05},           {0.99995, 1},          {9.99995, 10},
    {7.00001, 7},           {1.03125, 1.0312},      {1.09375, 1.0938},     {-2.59375, -2.5938},
    {1.015625, 1.0156},     {2.046875, 2.0469},     {0.00005, 0},          {0.00015, 0.0001},
    {1.2e-5, 0},            {1e-5, 1e-5},           {1.5e-7, 1.5e-7},      {0, 0},
    {2147483647, 2147483647}, {12345678901.5, 12345678901.5}, {2147483646.99995, 2147483646.9999},
    {-123.45678, -123.4568}, {1e20, 1e20},          {-1e-300, -1e-300},
};

TEST(Round4, HandWorkedValues) {
  for (const auto& c : kRoundCases) {
    EXPECT_EQ(round4(c.x), c.want) << "x = " << c.x;
    EXPECT_EQ(round4_reference(c.x), c.want) << "reference, x = " << c.x;
  }
  EXPECT_TRUE(std::signbit(round4(-0.00004)));  // the text "-0"
  EXPECT_TRUE(std::signbit(round4(-0.0)));
  EXPECT_FALSE(std::signbit(round4(0.0)));
  EXPECT_TRUE(std::isnan(round4(kNaN)));
  EXPECT_EQ(round4(kInf), kInf);
  EXPECT_EQ(round4(-kInf), -kInf);
}

std::vector<double> round4_sweep() {
  std::vector<double> xs;
  for (double b : {1e-5, 2147483647.0, 0.99995, 9.99995, 0.00005, 1e10, 1e13})
    for (int k = -3; k <= 3; ++k) {
      xs.push_back(ulps(b, k));
      xs.push_back(-ulps(b, k));
    }
  for (int k = 1; k < 64 * 8; k += 2) {
    xs.push_back(k / 64.0);
    xs.push_back(-k / 32.0 + 100);
  }
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int> e(-40, 60);
  for (int i = 0; i < 4000; ++i) xs.push_back(std::ldexp(u(rng), e(rng)));
  for (int i = 0; i < 1000; ++i) xs.push_back(std::round(u(rng) * 1e8) / 1e4 + u(rng) * 1e-9);
  xs.push_back(std::numeric_limits<double>::denorm_min());
  xs.push_back(std::numeric_limits<double>::max());
  return xs;
}

TEST(Round4, MatchesTheTextRuleEverywhere) {
  int bad = 0;
  for (double x : round4_sweep())
    if (!same(round4(x), round4_reference(x)) && ++bad < 10)
      ADD_FAILURE() << "x = " << x << ": " << round4(x) << " vs " << round4_reference(x);
  EXPECT_EQ(bad, 0);
}

bool comma_locale(const char* name) {
  return std::setlocale(LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',';
}

// Where no comma-decimal locale is installed, compile one into a temporary
// directory with localedef (glibc reads LOCPATH at each setlocale). Returns
// the directory, or "" when that fails.
std::string private_comma_locale() {
  char dir[] = "/tmp/hull-locale-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  const std::string cmd =
      std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    setenv("LOCPATH", dir, 1);
    if (comma_locale("de_DE.UTF-8")) return dir;
    unsetenv("LOCPATH");
  }
  std::filesystem::remove_all(dir);
  return "";
}

// Under a comma-decimal LC_NUMERIC, strtod reads "1.2346" as 1; round4 must
// not notice the locale.
TEST(Round4, IgnoresACommaDecimalLocale) {
  const std::vector<double> xs = round4_sweep();
  std::vector<double> want;
  for (double x : xs) want.push_back(round4(x));
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"})
    if (comma_locale(name)) {
      found = name;
      break;
    }
  std::string private_dir;
  if (found == nullptr && !(private_dir = private_comma_locale()).empty()) found = "de_DE.UTF-8";
  if (found == nullptr) {
    std::setlocale(LC_NUMERIC, old.c_str());
    GTEST_SKIP() << "no comma-decimal locale installed";
  }
  EXPECT_EQ(std::strtod("1.2346", nullptr), 1.0) << "the locale does not show the fault";
  int bad = 0;
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (!same(round4(xs[i]), want[i])) ++bad;
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(concave::detail::reprint_g(0.1 + 0.2, 15), 0.3);
  std::setlocale(LC_NUMERIC, old.c_str());
  if (!private_dir.empty()) {
    unsetenv("LOCPATH");
    std::filesystem::remove_all(private_dir);
  }
}

// ---- ref_exp and ref_log ------------------------------------------------------

template <std::size_t N>
void check_table(const FdlibmCase (&table)[N], double (*f)(double), const char* name) {
  int bad = 0;
  for (const auto& c : table) {
    const double x = from_bits(c.x), want = from_bits(c.result), got = f(x);
    if (!same(got, want) && ++bad < 10)
      ADD_FAILURE() << name << "(" << x << " = 0x" << std::hex << c.x << ") = 0x" << bits(got)
                    << ", fdlibm 0x" << c.result << std::dec;
  }
  EXPECT_EQ(bad, 0) << name;
}

TEST(RefExpLog, BitForBitWithFdlibm) {
  check_table(kExpCases, ref_exp, "ref_exp");
  check_table(kLogCases, ref_log, "ref_log");
}

// The tables must be able to tell fdlibm from the platform's functions.
TEST(RefExpLog, TablesSeparateFdlibmFromThePlatform) {
  int exp_diff = 0, log_diff = 0;
  for (const auto& c : kExpCases) exp_diff += !same(std::exp(from_bits(c.x)), from_bits(c.result));
  for (const auto& c : kLogCases) log_diff += !same(std::log(from_bits(c.x)), from_bits(c.result));
  EXPECT_GT(exp_diff, 0);
  EXPECT_GT(log_diff, 0);
}

TEST(RefExpLog, FixedValues) {
  EXPECT_EQ(ref_exp(1), 2.718281828459045);  // fdlibm itself gives one ulp more
  EXPECT_EQ(ref_exp(0), 1);
  EXPECT_EQ(ref_exp(710), kInf);
  EXPECT_EQ(ref_exp(-746), 0);
  EXPECT_EQ(ref_exp(kInf), kInf);
  EXPECT_EQ(ref_exp(-kInf), 0);
  EXPECT_TRUE(std::isnan(ref_exp(kNaN)));
  EXPECT_EQ(ref_log(1), 0);
  EXPECT_EQ(ref_log(0), -kInf);
  EXPECT_EQ(ref_log(-0.0), -kInf);
  EXPECT_TRUE(std::isnan(ref_log(-1)));
  EXPECT_EQ(ref_log(kInf), kInf);
  EXPECT_TRUE(std::isnan(ref_log(kNaN)));
  for (int k : {-1074, -1000, -1, 1, 4, 1023})
    EXPECT_NEAR(ref_log(std::ldexp(1.0, k)), k * 0.6931471805599453, 1e-12 * std::abs(k));
}

// ---- orient3_sign -------------------------------------------------------------

// a = (0.5 + i u, 0.5 + j u), u = 2^-53, on the far side of b = (12, 12) and
// c = (24, 24): the determinant is 12 (i - j) u, far below the rounding of
// the plain products.
TEST(Orient3Sign, NearlyCollinearGrid) {
  const double u = std::ldexp(1.0, -53);
  int plain_wrong = 0;
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 32; ++j) {
      const double ax = 0.5 + i * u, ay = 0.5 + j * u;
      const int want = (i > j) - (i < j);
      ASSERT_EQ(orient3_sign(ax, ay, 12, 12, 24, 24), want) << i << ", " << j;
      ASSERT_EQ(orient3_sign(12, 12, ax, ay, 24, 24), -want) << i << ", " << j;
      const double det = (ay - 24) * (12 - 24) - (ax - 24) * (12 - 24);
      plain_wrong += ((det > 0) - (det < 0)) != want;
    }
  EXPECT_GT(plain_wrong, 200);  // the fixture does reach the exact path
}

TEST(Orient3Sign, Orientation) {
  EXPECT_EQ(orient3_sign(0, 0, 1, 0, 0, 1), -1);
  EXPECT_EQ(orient3_sign(0, 0, 0, 1, 1, 0), 1);
  EXPECT_EQ(orient3_sign(0, 0, 1, 1, 2, 2), 0);
  EXPECT_EQ(orient3_sign(3, 4, 3, 4, 3, 4), 0);
}

// Points on y = 3x: x an exact multiple of 2^-2 from 0.25 to 2^60, 3x exact.
// Differences with the far points round, the sign must stay 0.
TEST(Orient3Sign, ExactlyCollinearAtLargeCoordinates) {
  const std::vector<double> ts = {0.25, 0.75, 3.5, 1e6 + 0.25, std::ldexp(1.0, 50) + 4,
                                  std::ldexp(1.0, 60) + std::ldexp(1.0, 9), -std::ldexp(1.0, 55)};
  int plain_nonzero = 0;
  for (double a : ts)
    for (double b : ts)
      for (double c : ts) {
        ASSERT_EQ(orient3_sign(a, 3 * a, b, 3 * b, c, 3 * c), 0) << a << " " << b << " " << c;
        const double det = (3 * a - 3 * c) * (b - c) - (a - c) * (3 * b - 3 * c);
        plain_nonzero += det != 0;
      }
  EXPECT_GT(plain_nonzero, 0);
}

// Near-degenerate triples on a grid of 2^-20, checked with 128-bit integers
// in all six vertex orders (odd permutations flip the sign).
TEST(Orient3Sign, AgreesWithExactIntegerSign) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<long long> big(-(1LL << 50), 1LL << 50), small(-3, 3);
  const double unit = std::ldexp(1.0, -20);
  int checked = 0;
  for (int n = 0; n < 20000; ++n) {
    long long p[3][2];
    p[0][0] = big(rng);
    p[0][1] = big(rng);
    const long long dx = big(rng) >> 8, dy = big(rng) >> 8;
    const long long t = small(rng) + 5;
    p[1][0] = p[0][0] + dx;
    p[1][1] = p[0][1] + dy;
    p[2][0] = p[0][0] + t * dx + small(rng);
    p[2][1] = p[0][1] + t * dy + small(rng);
    static const int perm[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& q : perm) {
      const auto& a = p[q[0]];
      const auto& b = p[q[1]];
      const auto& c = p[q[2]];
      const __int128 det = static_cast<__int128>(a[1] - c[1]) * (b[0] - c[0]) -
                           static_cast<__int128>(a[0] - c[0]) * (b[1] - c[1]);
      const int want = (det > 0) - (det < 0);
      ASSERT_EQ(orient3_sign(a[0] * unit, a[1] * unit, b[0] * unit, b[1] * unit, c[0] * unit,
                             c[1] * unit),
                want);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 120000);
}

// ---- ref_min and ref_max ----------------------------------------------------

TEST(RefMinMax, SignedZerosAndOrder) {
  struct Case {
    double a, b, lo, hi;
  };
  const std::vector<Case> cases = {
      {0.0, -0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0, 0.0}, {-0.0, -0.0, -0.0, -0.0},
      {1, 2, 1, 2},           {2, 1, 1, 2},           {-kInf, 3, -kInf, 3},
      {kInf, -kInf, -kInf, kInf}, {-1, -0.0, -1, -0.0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(ref_min(c.a, c.b), c.lo)) << c.a << ", " << c.b;
    EXPECT_TRUE(same(ref_max(c.a, c.b), c.hi)) << c.a << ", " << c.b;
  }
}

}  // namespace
