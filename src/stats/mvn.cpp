// Outside-the-box probabilities of a centred multivariate normal: recursive
// conditioning with Gauss-Legendre panels for small d, and a separation-of-
// variables integrand over randomly shifted Korobov lattices beyond.
#include "stats/mvn.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "stats/distributions.h"

namespace raravuzi {
namespace {

constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr int kMaxDim = 6;

// Positive half of the 20-point Gauss-Legendre rule on [-1, 1].
constexpr double kGlNode[10] = {0.0765265211334973, 0.2277858511416451, 0.3737060887154195,
                                0.5108670019508271, 0.6360536807265150, 0.7463319064601508,
                                0.8391169718222188, 0.9122344282513259, 0.9639719272779138,
                                0.9931285991850949};
constexpr double kGlWeight[10] = {0.1527533871307258, 0.1491729864726037, 0.1420961093183820,
                                  0.1316886384491766, 0.1181945319615184, 0.1019301198172404,
                                  0.0832767415767048, 0.0626720483341091, 0.0406014298003869,
                                  0.0176140071391521};

struct KorobovRule {
  std::int64_t n;
  std::int64_t z;
};
constexpr KorobovRule kRules[] = {
    {67, 16},      {97, 18},      {149, 29},     {223, 38},     {331, 88},     {487, 190},
    {733, 87},     {1093, 120},   {1657, 393},   {2459, 414},   {3691, 781},   {5531, 2049},
    {8297, 3294},  {12451, 1375}, {18671, 1948}, {27997, 9012}, {41999, 1316}, {62987, 5820}};
constexpr int kShifts = 12;
constexpr std::uint64_t kSeed = 0x5eed5eed2026ULL;

// Returns the smaller of 1 and x, keeping NaN: a failed integration must not
// read as a probability.
double at_most_one(double x) { return x > 1.0 ? 1.0 : x; }

double density_std(double x) {
  if (std::isinf(x)) return 0.0;
  return std::exp(-x * x / 2.0) / kSqrt2Pi;
}

// P(Z < a), P(Z > b) and P(a < Z < b), each from the tail that keeps precision.
struct TailSplit {
  double below;
  double above;
  double inside;
};

TailSplit tail_split(double a, double b) {
  if (a > 0) {
    const double qa = pnorm_upper(a), qb = pnorm_upper(b);
    return {1.0 - qa, qb, qa - qb};
  }
  if (b < 0) {
    const double pa = pnorm_upper(-a), pb = pnorm_upper(-b);
    return {pa, 1.0 - pb, pb - pa};
  }
  const double below = pnorm_upper(-a), above = pnorm_upper(b);
  return {below, above, 1.0 - below - above};
}

double interval_prob(double a, double b) { return a < b ? tail_split(a, b).inside : 0.0; }

// log of the inside mass, taken from the tails when the inside is large.
double log_inside(const TailSplit& t) {
  return t.inside <= 0.5 ? std::log(t.inside) : std::log1p(-(t.below + t.above));
}

// ---- Quadrature ----------------------------------------------------------

// Per-level scratch of the recursion: level l holds the mean and covariance of
// the d - l coordinates still to integrate, so no node allocates.
struct QuadLevel {
  std::vector<double> mean;
  std::vector<double> cov;
  std::vector<double> beta;  // regression of the others on the first coordinate
};

struct Quadrature {
  const double* lower;
  const double* upper;
  int budget;
  std::vector<QuadLevel> levels;
};

double mvn_outside_recursive(Quadrature& q, int level, int d) {
  const double* lower = q.lower + level;
  const double* upper = q.upper + level;
  const std::vector<double>& mean = q.levels[level].mean;
  const std::vector<double>& cov = q.levels[level].cov;
  const double mu = mean[0];
  const double var0 = cov[0];
  const double sigma = std::sqrt(var0);

  if (var0 < 0 || sigma < 1e-10) {
    if (mu < lower[0] || mu > upper[0]) return 1.0;
    if (d == 1) return 0.0;
    QuadLevel& next = q.levels[level + 1];
    const int m = d - 1;
    for (int j = 0; j < m; ++j) {
      next.mean[j] = mean[j + 1];
      for (int k = 0; k < m; ++k) next.cov[j * m + k] = cov[(j + 1) * d + (k + 1)];
    }
    return mvn_outside_recursive(q, level + 1, m);
  }

  // Clamped because reversed bounds would otherwise give a sum above 1.
  const double tails =
      at_most_one(pnorm_upper(-(lower[0] - mu) / sigma) + pnorm_upper((upper[0] - mu) / sigma));
  if (d == 1) return tails;

  // Law of the remaining coordinates given X1: its covariance does not depend
  // on the node, only the mean does.
  const int m = d - 1;
  QuadLevel& next = q.levels[level + 1];
  std::vector<double>& beta = q.levels[level].beta;
  for (int j = 0; j < m; ++j) beta[j] = cov[(j + 1) * d] / var0;
  for (int j = 0; j < m; ++j)
    for (int k = 0; k < m; ++k)
      next.cov[j * m + k] = cov[(j + 1) * d + (k + 1)] - cov[(j + 1) * d] * cov[k + 1] / var0;

  double lo = mu - 9.0 * sigma;
  if (lower[0] > lo) lo = lower[0];
  double hi = mu + 9.0 * sigma;
  if (upper[0] < hi) hi = upper[0];
  if (hi <= lo) return tails;

  int panels = 1;
  if (q.budget >= 40) {
    // Clamped in floating point so that a NaN width cannot reach the int cast.
    double r = std::ceil((hi - lo) / (0.5 * sigma));
    const double cap = static_cast<double>(q.budget / 20);
    if (r > cap) r = cap;
    if (!(r >= 1.0)) r = 1.0;
    panels = static_cast<int>(r);
  }
  const double h = (hi - lo) / panels;
  const double half = h / 2.0;
  const double norm = sigma * kSqrt2Pi;

  double integral = 0.0;
  for (int i = 0; i < panels; ++i) {
    const double centre = lo + (i + 0.5) * h;
    for (int k = 0; k < 10; ++k) {
      for (int side = 0; side < 2; ++side) {
        const double t = side == 0 ? centre - half * kGlNode[k] : centre + half * kGlNode[k];
        const double z = (t - mu) / sigma;
        const double f = std::exp(-z * z / 2.0) / norm;
        for (int j = 0; j < m; ++j) next.mean[j] = mean[j + 1] + beta[j] * (t - mu);
        const double inner = mvn_outside_recursive(q, level + 1, m);
        integral += kGlWeight[k] * half * f * inner;
      }
    }
  }
  return at_most_one(tails + integral);
}

// ---- Quasi-Monte Carlo ---------------------------------------------------

// Working record of the lattice integration, built once per call.
struct MvnProblem {
  int d = 0;
  std::vector<double> chol;  // d x d row-major, lower triangle after reordering
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<unsigned char> degenerate;
  std::vector<double> y;  // expected values while building, samples while integrating
  double below0 = 0.0;
  double above0 = 0.0;
  double inside0 = 0.0;
  double log_inside0 = 0.0;
};

// Cholesky factor with the variables reordered so that the most constrained
// one (least mass inside its interval, given those placed before) comes first.
MvnProblem build_problem(const std::vector<double>& lower, const std::vector<double>& upper,
                         const std::vector<double>& cov_in, int d) {
  MvnProblem p;
  p.d = d;
  p.chol.assign(static_cast<std::size_t>(d) * d, 0.0);
  p.lower.assign(lower.begin(), lower.begin() + d);
  p.upper.assign(upper.begin(), upper.begin() + d);
  p.degenerate.assign(d, 0);
  p.y.assign(d, 0.0);
  std::vector<double> cov(cov_in.begin(), cov_in.begin() + static_cast<std::ptrdiff_t>(d) * d);
  double* L = p.chol.data();
  auto C = [&](int r, int c) -> double& { return cov[static_cast<std::size_t>(r) * d + c]; };

  for (int i = 0; i < d; ++i) {
    // v and mu keep the chosen variable's conditional variance and mean from
    // the scan; the swap below does not change them.
    int best = i;
    double best_score = 0.0, v = 0.0, mu = 0.0;
    for (int j = i; j < d; ++j) {
      double vj = C(j, j);
      double muj = 0.0;
      for (int k = 0; k < i; ++k) {
        vj -= L[j * d + k] * L[j * d + k];
        muj += L[j * d + k] * p.y[k];
      }
      double score = 2.0;
      if (vj > 1e-10) {
        const double s = std::sqrt(vj);
        score = interval_prob((p.lower[j] - muj) / s, (p.upper[j] - muj) / s);
      }
      if (j == i || score < best_score) {
        best = j;
        best_score = score;
        v = vj;
        mu = muj;
      }
    }
    if (best != i) {
      std::swap(p.lower[i], p.lower[best]);
      std::swap(p.upper[i], p.upper[best]);
      for (int c = 0; c < d; ++c) std::swap(C(i, c), C(best, c));
      for (int r = 0; r < d; ++r) std::swap(C(r, i), C(r, best));
      for (int c = 0; c < d; ++c) std::swap(L[i * d + c], L[best * d + c]);
    }

    if (v > 1e-10) {
      const double s = std::sqrt(v);
      L[i * d + i] = s;
      for (int j = i + 1; j < d; ++j) {
        double num = C(j, i);
        for (int k = 0; k < i; ++k) num -= L[j * d + k] * L[i * d + k];
        L[j * d + i] = num / s;
      }
      const double a = (p.lower[i] - mu) / s;
      const double b = (p.upper[i] - mu) / s;
      const double prob = interval_prob(a, b);
      if (prob > 1e-300) {
        p.y[i] = (density_std(a) - density_std(b)) / prob;
      } else if (std::isfinite(a)) {
        p.y[i] = a;
      } else if (std::isfinite(b)) {
        p.y[i] = b;
      } else {
        p.y[i] = 0.0;
      }
    } else {
      p.degenerate[i] = 1;
      p.y[i] = 0.0;
    }
  }

  if (!p.degenerate[0]) {
    const TailSplit t = tail_split(p.lower[0] / L[0], p.upper[0] / L[0]);
    p.below0 = t.below;
    p.above0 = t.above;
    p.inside0 = t.inside;
    p.log_inside0 = t.inside > 0 ? log_inside(t) : 0.0;
  }
  return p;
}

// Draws a standard normal from coordinate u restricted to an interval with the
// given tail masses, inverting from whichever end is nearer.
double draw_truncated(double u, double below, double above, double e) {
  const double t = u * e + below;
  if (t < 0.5) return norm_quantile(t > 1e-300 ? t : 1e-300);
  const double r = (1.0 - u) * e + above;
  return -norm_quantile(r > 1e-300 ? r : 1e-300);
}

// One sample of 1 - prod(conditional inside probabilities); the last variable
// is integrated exactly, so w has d - 1 coordinates (1 when d = 1).
double sov_outside_integrand(MvnProblem& p, const double* w) {
  const int d = p.d;
  const double* L = p.chol.data();
  double log_p = 0.0;
  // The first interval does not depend on the sample, so its split is stored.
  if (p.degenerate[0]) {
    if (0 < p.lower[0] || 0 > p.upper[0]) return 1.0;
    p.y[0] = 0.0;
  } else {
    if (!(p.inside0 > 0)) return 1.0;
    log_p += p.log_inside0;
    if (d > 1) p.y[0] = draw_truncated(w[0], p.below0, p.above0, p.inside0);
  }
  for (int i = 1; i < d; ++i) {
    double mu = 0.0;
    for (int k = 0; k < i; ++k) mu += L[i * d + k] * p.y[k];
    if (p.degenerate[i]) {
      if (mu < p.lower[i] || mu > p.upper[i]) return 1.0;
      p.y[i] = 0.0;
      continue;
    }
    const double s = L[i * d + i];
    const TailSplit t = tail_split((p.lower[i] - mu) / s, (p.upper[i] - mu) / s);
    if (!(t.inside > 0)) return 1.0;
    log_p += log_inside(t);
    if (i == d - 1) break;
    p.y[i] = draw_truncated(w[i], t.below, t.above, t.inside);
  }
  return -std::expm1(log_p);
}

// SplitMix64, local to one call so every call sees the same shifts.
struct SplitMix64 {
  std::uint64_t state;
  double next() {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t x = state;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x = x ^ (x >> 31);
    return static_cast<double>(x >> 11) * 0x1.0p-53;
  }
};

void check_sizes(const std::vector<double>& lower, const std::vector<double>& upper,
                 const std::vector<double>& cov, int d, const char* who) {
  const std::size_t n = static_cast<std::size_t>(d);
  if (lower.size() < n || upper.size() < n || cov.size() < n * n)
    throw std::invalid_argument(std::string(who) +
                                ": bounds need d entries and the covariance d * d");
}

}  // namespace

double mvn_outside_quadrature(const std::vector<double>& lower, const std::vector<double>& upper,
                              const std::vector<double>& cov, int d) {
  if (d < 1) return 0.0;
  if (d > kMaxDim) throw std::invalid_argument("max-T supports at most 6 radii");
  check_sizes(lower, upper, cov, d, "mvn_outside_quadrature");

  int budget = 720;
  if (d >= 3) {
    budget = static_cast<int>(std::pow(2e6, 1.0 / (d - 1)));
    if (budget < 20) budget = 20;
  }
  Quadrature q{lower.data(), upper.data(), budget, std::vector<QuadLevel>(d)};
  for (int l = 0; l < d; ++l) {
    const std::size_t m = static_cast<std::size_t>(d - l);
    q.levels[l].mean.assign(m, 0.0);
    q.levels[l].cov.assign(m * m, 0.0);
    q.levels[l].beta.assign(m - 1, 0.0);
  }
  q.levels[0].cov.assign(cov.begin(), cov.begin() + static_cast<std::ptrdiff_t>(d) * d);
  return mvn_outside_recursive(q, 0, d);
}

MvnEstimate mvn_outside_qmc(const std::vector<double>& lower, const std::vector<double>& upper,
                            const std::vector<double>& cov, int d, double eps, long max_points) {
  MvnEstimate out;
  if (d < 1) return out;
  if (d > kMaxDim) throw std::invalid_argument("mvn_outside_qmc supports at most 6 dimensions");
  check_sizes(lower, upper, cov, d, "mvn_outside_qmc");

  MvnProblem problem = build_problem(lower, upper, cov, d);
  const int s = d > 1 ? d - 1 : 1;
  SplitMix64 rng{kSeed};
  std::vector<std::int64_t> gen(s);
  std::vector<double> shift(s), w(s), w_anti(s);

  constexpr int kRuleCount = static_cast<int>(sizeof(kRules) / sizeof(kRules[0]));
  double estimate = 0.0, var = 0.0;
  long points = 0;
  for (int r = 0; r < kRuleCount; ++r) {
    const std::int64_t n = kRules[r].n;
    gen[0] = 1;
    for (int k = 1; k < s; ++k) gen[k] = gen[k - 1] * kRules[r].z % n;

    double q_shift[kShifts];
    for (int sh = 0; sh < kShifts; ++sh) {
      for (int k = 0; k < s; ++k) shift[k] = rng.next();
      double sum = 0.0;
      for (std::int64_t j = 0; j < n; ++j) {
        for (int k = 0; k < s; ++k) {
          double x = static_cast<double>(gen[k] * j % n) / static_cast<double>(n) + shift[k];
          if (x >= 1.0) x -= 1.0;
          w[k] = std::fabs(2.0 * x - 1.0);
          w_anti[k] = 1.0 - w[k];
        }
        sum += (sov_outside_integrand(problem, w.data()) +
                sov_outside_integrand(problem, w_anti.data())) / 2.0;
      }
      q_shift[sh] = sum / static_cast<double>(n);
    }
    double q = 0.0;
    for (double v : q_shift) q += v;
    q /= kShifts;
    double v = 0.0;
    for (double qs : q_shift) v += (qs - q) * (qs - q);
    v /= kShifts * (kShifts - 1);
    points += n;

    if (r == 0) {
      estimate = q;
      var = v;
    } else if (var + v > 0) {
      estimate = estimate + (q - estimate) * var / (var + v);
      var = var * v / (var + v);
    } else {
      estimate = q;
    }

    const double error = 3.5 * std::sqrt(var);
    if (error < eps || r + 1 == kRuleCount) break;
    if (points + kRules[r + 1].n > max_points) break;
  }

  // Clamped into [0, 1] with NaN kept: a failed integration is no p-value.
  if (estimate < 0.0) estimate = 0.0;
  out.estimate = at_most_one(estimate);
  out.error = 3.5 * std::sqrt(var);
  out.points = static_cast<int>(points);
  return out;
}

double mvn_outside(const std::vector<double>& lower, const std::vector<double>& upper,
                   const std::vector<double>& cov, int d) {
  if (d <= 2) return mvn_outside_quadrature(lower, upper, cov, d);
  return mvn_outside_qmc(lower, upper, cov, d, 1e-4, 100000).estimate;
}

}  // namespace raravuzi
