// Combination of the per-radius tests of one pair. Neighbouring radii share
// most of their cells, so their statistics are strongly correlated; the max-T
// and Davies rules read that correlation from the radii's influence vectors.
#include "stats/radius_combination.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "stats/distributions.h"
#include "stats/mvn.h"

namespace raravuzi {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Radii this close to collinear add nothing to max-T but make its
// correlation matrix singular.
constexpr double kCollinear = 0.995;
constexpr int kMaxRadii = 6;

// One influence vector per radius, read in place rather than copied.
using Columns = std::vector<const std::vector<double>*>;

Columns columns_of(const std::vector<std::vector<double>>& influence) {
  Columns cols(influence.size());
  for (std::size_t k = 0; k < influence.size(); ++k) cols[k] = &influence[k];
  return cols;
}

// The valid radii (finite t and df) of one call, with what their influence
// correlations need.
struct ValidRadii {
  std::vector<int> index;      // into the input vectors, ascending
  std::vector<double> sum_sq;  // squared length of each one's influence vector
  std::size_t n = 0;           // entries per correlation: the first valid one's length
};

ValidRadii valid_radii(const char* who, const Columns& influence, const std::vector<double>& t,
                       const std::vector<double>& df) {
  if (df.size() != t.size())
    throw std::invalid_argument(std::string(who) + ": df must have one entry per entry of t");
  if (influence.size() != t.size())
    throw std::invalid_argument(std::string(who) +
                                ": influence must have one column per entry of t");
  ValidRadii v;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (!std::isfinite(t[k]) || !std::isfinite(df[k])) continue;
    const std::vector<double>& col = *influence[k];
    if (v.index.empty()) v.n = col.size();
    // Correlations read the first n entries of every valid radius.
    if (col.size() < v.n)
      throw std::invalid_argument(std::string(who) +
                                  ": influence of every valid radius must be as long as the "
                                  "first valid one's");
    double s = 0;
    for (std::size_t j = 0; j < v.n; ++j) s += col[j] * col[j];
    v.index.push_back(static_cast<int>(k));
    v.sum_sq.push_back(s);
  }
  return v;
}

// Cosine of the influence vectors of the a-th and b-th valid radii.
double correlation(const ValidRadii& v, const Columns& influence, std::size_t a, std::size_t b) {
  const std::vector<double>& u = *influence[v.index[a]];
  const std::vector<double>& w = *influence[v.index[b]];
  double s = 0;
  for (std::size_t j = 0; j < v.n; ++j) s += u[j] * w[j];
  return s / std::sqrt(v.sum_sq[a] * v.sum_sq[b]);
}

// The normal deviate with the upper tail of |t| under its t distribution.
double strength(double t, double df) { return -norm_quantile(pt_upper(std::fabs(t), df)); }

// Strength of the strongest radius of v, whose index goes to best; best is
// left alone when no strength is positive.
double strongest(const ValidRadii& v, const std::vector<double>& t, const std::vector<double>& df,
                 int& best) {
  double max_z = 0;
  for (int k : v.index) {
    const double z = strength(t[k], df[k]);
    if (z > max_z) {
      max_z = z;
      best = k;
    }
  }
  return max_z;
}

}  // namespace

double cauchy_combine(const std::vector<double>& p) {
  double sum = 0;
  int m = 0;
  for (double pk : p) {
    if (!std::isfinite(pk)) continue;
    // tan((0.5 - p) pi) loses p itself to cancellation for tiny p; 1 / (p pi)
    // is its limit there.
    sum += pk < 1e-15 ? 1.0 / (pk * kPi) : std::tan((0.5 - pk) * kPi);
    ++m;
  }
  if (m == 0) return kNaN;
  const double mean = sum / m;
  return mean > 1e15 ? 1.0 / (mean * kPi) : 0.5 - std::atan(mean) / kPi;
}

namespace {

MaxTestResult davies_rule(const Columns& influence, const std::vector<double>& t,
                          const std::vector<double>& df) {
  MaxTestResult r;
  const ValidRadii v = valid_radii("davies_max", influence, t, df);
  if (v.index.empty()) {
    r.p = kNaN;
    return r;
  }
  const double max_z = strongest(v, t, df, r.best);
  if (v.index.size() == 1) {
    const int k = v.index[0];
    r.p = pt_two_sided(t[k], df[k]);
    return r;
  }
  // Total angle travelled by the standardised statistic from radius to radius.
  double angle = 0;
  for (std::size_t i = 1; i < v.index.size(); ++i) {
    double x = correlation(v, influence, i - 1, i);
    x = std::isfinite(x) ? std::fmax(-1.0, std::fmin(1.0, x)) : 0.0;
    angle += std::acos(x);
  }
  r.p = std::fmin(1.0, 2 * pnorm_upper(max_z) + std::exp(-max_z * max_z / 2) * angle / kPi);
  return r;
}

MaxTestResult max_t_rule(const Columns& influence, const std::vector<double>& t,
                         const std::vector<double>& df) {
  MaxTestResult r;
  ValidRadii v = valid_radii("max_t", influence, t, df);
  if (v.index.empty()) {
    r.p = kNaN;
    return r;
  }
  // Keep, in place, the radii not collinear with an earlier kept one; the
  // first valid one always stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.index.size(); ++i) {
    bool collinear = false;
    for (std::size_t j = 0; j < kept && !collinear; ++j)
      collinear = std::fabs(correlation(v, influence, j, i)) > kCollinear;
    if (collinear) continue;
    v.index[kept] = v.index[i];
    v.sum_sq[kept] = v.sum_sq[i];
    ++kept;
  }
  v.index.resize(kept);
  v.sum_sq.resize(kept);
  const int m = static_cast<int>(kept);
  // Refused before any work, with the text the lattice integration gives.
  if (m > kMaxRadii) throw std::invalid_argument("mvn_outside_qmc supports at most 6 dimensions");

  const double max_z = strongest(v, t, df, r.best);
  if (m == 1) {
    const int k = v.index[0];
    r.p = pt_two_sided(t[k], df[k]);
    return r;
  }
  std::vector<double> corr(static_cast<std::size_t>(m) * m, 1.0);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < a; ++b) corr[a * m + b] = corr[b * m + a] = correlation(v, influence, a, b);
  r.p = mvn_outside(std::vector<double>(m, -max_z), std::vector<double>(m, max_z), corr, m);
  return r;
}

}  // namespace

MaxTestResult davies_max(const std::vector<std::vector<double>>& influence,
                         const std::vector<double>& t, const std::vector<double>& df) {
  return davies_rule(columns_of(influence), t, df);
}

MaxTestResult max_t(const std::vector<std::vector<double>>& influence,
                    const std::vector<double>& t, const std::vector<double>& df) {
  return max_t_rule(columns_of(influence), t, df);
}

CombinedTest combine_radii(const std::vector<RadiusStat>& stats, const std::vector<int>& radii,
                           RadiusCombination mode) {
  if (radii.size() != stats.size())
    throw std::invalid_argument("combine_radii: radii must have one entry per radius statistic");
  CombinedTest out;
  if (stats.empty()) return out;
  const std::size_t n = stats.size();
  std::vector<double> t(n), df(n), p(n);
  Columns influence(n);
  for (std::size_t k = 0; k < n; ++k) {
    t[k] = stats[k].t;
    df[k] = stats[k].df;
    p[k] = stats[k].p;
    influence[k] = &stats[k].influence;
  }
  if (mode == RadiusCombination::max_t || mode == RadiusCombination::davies) {
    const MaxTestResult r = mode == RadiusCombination::max_t ? max_t_rule(influence, t, df)
                                                             : davies_rule(influence, t, df);
    out.best = radii[r.best];
    out.p = r.p;
    out.p_best = p[r.best];
    return out;
  }
  out.p = cauchy_combine(p);
  int chosen = -1;
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isnan(p[k]) && (chosen < 0 || p[k] < p[chosen])) chosen = static_cast<int>(k);
  if (chosen >= 0) {
    out.best = radii[chosen];
    out.p_best = p[chosen];
  }
  return out;
}

}  // namespace raravuzi
