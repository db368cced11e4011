// The unit-level random-effects excess test and the helpers around it. Each
// group's information and score per unit do not depend on tau2, so they are
// gathered once and every Q evaluation of the tau2 search is a loop over units
// that allocates nothing.
#include "stats/excess_test.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "shared/one_d_search.h"
#include "shared/dense_codes.h"
#include "stats/distributions.h"

namespace raravuzi {

namespace {

struct GroupRows {
  std::vector<int> ref;   // row indices of group 0, ascending
  std::vector<int> comp;  // row indices of every other group >= 1, ascending
};

// A unit with rows in both groups would be counted in both and its per-unit
// results overwritten by the second fit, so it is refused.
GroupRows split_rows_by_group(const std::vector<int>& group, const std::vector<int>& unit) {
  GroupRows out;
  std::vector<int> codes;  // of the rows kept, in row order
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (group[i] < 0) continue;
    (group[i] == 0 ? out.ref : out.comp).push_back(static_cast<int>(i));
    codes.push_back(unit[i]);
  }
  const DenseCodes units = dense_codes(codes);
  std::vector<signed char> side(units.n, 0);  // bit 1: reference, bit 2: comparison
  std::size_t k = 0;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (group[i] < 0) continue;
    signed char& s = side[static_cast<std::size_t>(units.index[k++])];
    s |= group[i] == 0 ? 1 : 2;
    if (s == 3) throw std::invalid_argument("excess_test: a unit spans both groups");
  }
  return out;
}

// What a fit needs of one group and nothing of tau2: the units in order of
// first appearance, each row's place among them, and per unit the information
// sum n^2/v and the score sum (O - E) n/v, summed in row order. flat: the
// unit means are all equal up to the rounding those sums carry, so every
// residual is taken as 0.
struct GroupUnits {
  std::vector<int> rows;      // the group's row indices
  std::vector<int> row_unit;  // per entry of rows: index into units
  std::vector<int> units;     // unit codes
  std::vector<double> info;
  std::vector<double> score;
  bool flat = false;
};

inline double shrink_of(double info, double tau2) { return 1 / (info * tau2 + 1); }

// The shrunken weighted mean of the group and its total weight.
inline double group_mean(const GroupUnits& g, double tau2, double& W) {
  W = 0;
  double S = 0;
  for (std::size_t u = 0; u < g.units.size(); ++u) {
    const double shrink = shrink_of(g.info[u], tau2);
    W += shrink * g.info[u];
    S += g.score[u] * shrink;
  }
  return S / W;
}

// Neumaier's compensated sum: its rounding stays within about one unit of the
// total however many terms enter, so that a unit of 200 images carries no
// more rounding than a unit of two.
struct CompensatedSum {
  double sum = 0, carry = 0;
  void add(double x) {
    const double t = sum + x;
    carry += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
    sum = t;
  }
  // An infinite sum has no finite carry to add.
  double value() const { return std::isfinite(sum) ? sum + carry : sum; }
};

// The rounding a unit residual carries, per unit of the first-order bound
// below: the unit roundoff 2^-53, doubled to cover the terms of second order
// (products of roundings, the last roundings of theta and the residual) that
// the bound leaves out.
constexpr double kFlatRounding = 0x1p-52;

// Whether every unit residual score_u - info_u theta is no larger than the
// rounding it carries when the unit means are all equal. With compensated
// sums that is the rounding of each row's terms (O and E as rounded values,
// and the three operations of the term), of each sum once, and of theta; it
// grows with the rows' sizes, not with their number. score_err and info_err
// hold each unit's part in units of the roundoff. Equal means do not depend
// on tau2 (theta is a weighted mean of them at every tau2), so it is judged
// at 0. A NaN residual or a bound that does not stay finite is never flat.
bool unit_means_flat(const GroupUnits& g, const std::vector<double>& info_err,
                     const std::vector<double>& score_err) {
  const std::size_t m = g.units.size();
  CompensatedSum W, S;
  double W_err = 0, S_err = 0;
  for (std::size_t u = 0; u < m; ++u) {
    W.add(g.info[u]);
    S.add(g.score[u]);
    W_err += info_err[u];
    S_err += score_err[u];
  }
  const double W_sum = W.value(), S_sum = S.value();
  const double theta = S_sum / W_sum;
  const double abs_theta = std::fabs(theta);
  const double theta_err =
      (S_err + std::fabs(S_sum) + abs_theta * (W_err + W_sum)) / W_sum + abs_theta;
  for (std::size_t u = 0; u < m; ++u) {
    const double resid = g.score[u] - g.info[u] * theta;
    const double bound =
        kFlatRounding * (score_err[u] + abs_theta * info_err[u] + g.info[u] * theta_err);
    if (!std::isfinite(bound) || !(std::fabs(resid) <= bound)) return false;
  }
  return true;
}

GroupUnits collect_units(const ImageRows& r, const std::vector<int>& list,
                         const std::vector<int>& unit) {
  GroupUnits g;
  g.rows = list;
  std::vector<int> codes(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) codes[k] = unit[list[k]];
  DenseCodes dense = dense_codes(codes);
  g.row_unit = std::move(dense.index);
  g.units.resize(dense.n);
  std::vector<CompensatedSum> info(dense.n), score(dense.n);
  // The rounding of each row's terms in units of the roundoff, needed only to
  // judge flat: O and E carry one unit each, the term's three operations one
  // unit of the term each, n^2/v two units of it.
  std::vector<double> info_err(dense.n, 0.0), score_err(dense.n, 0.0);
  for (std::size_t k = 0; k < list.size(); ++k) {
    const int i = list[k];
    const std::size_t u = static_cast<std::size_t>(g.row_unit[k]);
    g.units[u] = unit[i];
    const double row_info = r.n[i] * r.n[i] / r.v[i];
    const double row_score = (r.O[i] - r.E[i]) * r.n[i] / r.v[i];
    info[u].add(row_info);
    score[u].add(row_score);
    info_err[u] += 2 * row_info;
    score_err[u] += (std::fabs(r.O[i]) + std::fabs(r.E[i])) * std::fabs(r.n[i]) / r.v[i] +
                    3 * std::fabs(row_score);
  }
  g.info.resize(dense.n);
  g.score.resize(dense.n);
  for (std::size_t u = 0; u < dense.n; ++u) {
    g.info[u] = info[u].value();
    g.score[u] = score[u].value();
    // The compensated sums round once more.
    info_err[u] += g.info[u];
    score_err[u] += std::fabs(g.score[u]);
  }
  g.flat = unit_means_flat(g, info_err, score_err);
  return g;
}

// One group at one tau2: the unit weight is shrink * info = 1/(1/info + tau2).
// keep_u = 1 - h_u, the share of W that the other units carry, summed from
// their weights so that it stays exact to rounding when one unit holds
// nearly all of it.
struct UnitFit {
  double theta = 0;
  double W = 0;
  std::vector<double> resid;
  std::vector<double> shrink;
  std::vector<double> keep;
};

UnitFit fit_units(const GroupUnits& g, double tau2) {
  UnitFit f;
  f.theta = group_mean(g, tau2, f.W);
  const std::size_t m = g.units.size();
  f.resid.resize(m);
  f.shrink.resize(m);
  f.keep.resize(m);
  for (std::size_t u = 0; u < m; ++u) {
    f.shrink[u] = shrink_of(g.info[u], tau2);
    f.resid[u] = g.flat ? 0 : g.score[u] - g.info[u] * f.theta;
  }
  // keep holds the weight of the units before u, then that after it is added.
  double before = 0;
  for (std::size_t u = 0; u < m; ++u) {
    f.keep[u] = before;
    before += f.shrink[u] * g.info[u];
  }
  double after = 0;
  for (std::size_t u = m; u-- > 0;) {
    f.keep[u] = (f.keep[u] + after) / f.W;
    after += f.shrink[u] * g.info[u];
  }
  return f;
}

// Adds the group's weighted squared deviations of the unit means from theta,
// sum of shrink * resid^2 / info, to Q.
void add_group_q(const GroupUnits& g, double tau2, double& Q) {
  if (g.flat) return;
  double W;
  const double theta = group_mean(g, tau2, W);
  for (std::size_t u = 0; u < g.units.size(); ++u) {
    const double resid = g.score[u] - g.info[u] * theta;
    Q += shrink_of(g.info[u], tau2) * resid * resid / g.info[u];
  }
}

double excess_q(const GroupUnits& ref, const GroupUnits& comp, double tau2) {
  double Q = 0;
  add_group_q(ref, tau2, Q);
  add_group_q(comp, tau2, Q);
  return Q;
}

// The Kish effective number of units, (sum w)^2 / sum w^2.
double kish_units(const GroupUnits& g, const UnitFit& f) {
  double sw = 0, sw2 = 0;
  for (std::size_t u = 0; u < g.units.size(); ++u) {
    const double w = f.shrink[u] * g.info[u];
    sw += w;
    sw2 += w * w;
  }
  return sw * sw / sw2;
}

// x: HC2-type variance of theta; y: its model-based variance; z: the
// denominator term of the Satterthwaite degrees of freedom,
// ((sum a_u)^2 + sum h_u^2 (1 - 2 h_u)/(1 - h_u)^2) / W^2 with
// a_u = h_u^2/(1 - h_u). That sum cancels terms of size 1/(1 - h)^2 when a
// unit holds nearly all of its group's weight; it equals
// sum h_u^2 + 2 sum_{u<v} a_u a_v, whose terms are all positive.
struct LeverageSums {
  double x, y, z;
};

LeverageSums excess_leverage_sums(const GroupUnits& g, const UnitFit& f) {
  double x = 0, h2 = 0, cross = 0, a_before = 0;
  const double W = f.W;
  for (std::size_t u = 0; u < g.units.size(); ++u) {
    const double h = f.shrink[u] * g.info[u] / W;
    const double keep = f.keep[u];
    x += f.shrink[u] * f.shrink[u] * f.resid[u] * f.resid[u] / (W * W * keep);
    const double a = h * h / keep;
    h2 += h * h;
    cross += a * a_before;
    a_before += a;
  }
  return {x, 1 / W, (h2 + 2 * cross) / (W * W)};
}

// The root of Q(t) = df over t >= 0, once Q(0) = df + gap0 with gap0 > 0: the
// upper end grows from 1e-4 by factors of 4 while Q stays above df, on to the
// largest finite value. Unbounded where Q is above df even there: no tau2
// brings the spread down to what the variances explain.
struct Tau2Root {
  double tau2 = 0;
  bool bounded = true;
};

template <class Q>
Tau2Root q_root(Q&& q, double df, double gap0, double tol) {
  const auto gap = [&](double t) { return q(t) - df; };
  const GrownBracket b = grow_upper_end(gap, 1e-4, 4);
  Tau2Root r;
  r.bounded = b.bounded;
  r.tau2 = b.bounded ? brent_root(gap, 0.0, b.upper, gap0, b.gap, tol)
                     : std::numeric_limits<double>::quiet_NaN();
  return r;
}

// Paule-Mandel type moment estimator: the tau2 at which Q equals its degrees
// of freedom.
Tau2Root excess_tau2_of(const GroupUnits& ref, const GroupUnits& comp) {
  const std::size_t units = ref.units.size() + comp.units.size();
  if (units <= 2) return {};
  const double df = static_cast<double>(units) - 2;
  const auto Q = [&](double t) { return excess_q(ref, comp, t); };
  const double Q0 = Q(0);
  if (df >= Q0) return {};
  return q_root(Q, df, Q0 - df, 1e-12);
}

void check_one_per_row(const ImageRows& rows, const std::vector<int>& unit,
                       const std::vector<int>& group, const char* message) {
  if (unit.size() != rows.O.size() || group.size() != rows.O.size())
    throw std::invalid_argument(message);
}

}  // namespace

double excess_tau2(const ImageRows& rows, const std::vector<int>& unit,
                   const std::vector<int>& group, int /*n_units*/) {
  const GroupRows split = split_rows_by_group(group, unit);
  return excess_tau2_of(collect_units(rows, split.ref, unit),
                        collect_units(rows, split.comp, unit)).tau2;
}

ExcessResult excess_test_keeping_zero_se(const ImageRows& rows, const std::vector<int>& unit,
                                         const std::vector<int>& group, int n_units,
                                         bool random, Variance variance, bool pooled) {
  ExcessResult res;
  const GroupRows split = split_rows_by_group(group, unit);
  const GroupUnits R = collect_units(rows, split.ref, unit);
  const GroupUnits C = collect_units(rows, split.comp, unit);
  const double a = static_cast<double>(R.units.size());
  const double b = static_cast<double>(C.units.size());
  if (a < 2 || b < 2) {
    res.reason = "one_patient_per_group";
    return res;
  }
  const Tau2Root root = random ? excess_tau2_of(R, C) : Tau2Root();
  if (!root.bounded) {
    res.reason = "tau2_unbounded";
    return res;
  }
  const double tau2 = root.tau2;
  const UnitFit Fr = fit_units(R, tau2), Fc = fit_units(C, tau2);
  const LeverageSums lr = excess_leverage_sums(R, Fr), lc = excess_leverage_sums(C, Fc);
  double var = lr.x + lc.x;
  double df = (lr.y + lc.y) * (lr.y + lc.y) / (lr.z + lc.z);
  if (variance == Variance::hartung_knapp) {
    const double Q = excess_q(R, C, tau2);
    const double G = a + b;
    const double ratio = Q / (G - 2);
    const double hk = (1 / Fr.W + 1 / Fc.W) * (ratio > 1 ? ratio : 1);
    var = std::max(var, hk);
    df = G - 2;
  } else if (pooled) {
    var = (lr.y + lc.y) * (a * lr.x / lr.y + b * lc.x / lc.y) / (a + b);
  }
  res.ok = true;
  res.tau2 = tau2;
  res.coef_ref = Fr.theta;
  res.coef_comp = Fc.theta;
  res.difference = Fc.theta - Fr.theta;
  res.se = std::sqrt(var);
  res.df = df;
  res.p = pt_two_sided(res.difference / res.se, df);

  const std::size_t U = static_cast<std::size_t>(n_units);
  res.influence.assign(U, 0);
  res.unit_summary.assign(U, std::numeric_limits<double>::quiet_NaN());
  res.unit_info.assign(U, 0);
  res.image_weight.assign(rows.O.size(), 0);
  res.n_eff.assign(2, 0);
  res.n_units.assign(2, 0);
  const GroupUnits* groups[2] = {&R, &C};
  const UnitFit* fits[2] = {&Fr, &Fc};
  for (int k = 0; k < 2; ++k) {
    const GroupUnits& g = *groups[k];
    const UnitFit& f = *fits[k];
    res.n_eff[k] = kish_units(g, f);
    res.n_units[k] = static_cast<double>(g.units.size());
    for (std::size_t j = 0; j < g.rows.size(); ++j) {
      const int i = g.rows[j];
      res.image_weight[i] = rows.n[i] * (rows.n[i] * f.shrink[g.row_unit[j]]) / rows.v[i] / f.W;
    }
    // The reference group's mean enters the difference with sign -1.
    const double sign = k == 0 ? -1 : 1;
    for (std::size_t u = 0; u < g.units.size(); ++u) {
      const int c = g.units[u];
      res.influence[c] = sign * f.shrink[u] * f.resid[u] / (f.W * std::sqrt(f.keep[u]));
      res.unit_summary[c] = g.score[u] / g.info[u];
      res.unit_info[c] = g.info[u];
    }
  }
  return res;
}

ExcessResult excess_test(const ImageRows& rows, const std::vector<int>& unit,
                         const std::vector<int>& group, int n_units, bool random,
                         Variance variance, bool pooled) {
  ExcessResult res =
      excess_test_keeping_zero_se(rows, unit, group, n_units, random, variance, pooled);
  // A zero se would make any difference infinitely significant.
  if (res.ok && res.se == 0) {
    res = ExcessResult();
    res.reason = "no_variation";
  }
  return res;
}

ImageRows image_heterogeneity_rows(const ImageRows& rows, const std::vector<int>& unit,
                                   double* tau2_out) {
  const std::size_t R = rows.O.size();
  if (unit.size() != R) throw std::invalid_argument("image_heterogeneity_rows: one unit per row");
  std::vector<double> y(R), s(R);
  for (std::size_t i = 0; i < R; ++i) {
    y[i] = (rows.O[i] - rows.E[i]) / rows.n[i];
    s[i] = rows.v[i] / (rows.n[i] * rows.n[i]);
  }
  const DenseCodes units = dense_codes(unit);
  const std::vector<int>& u = units.index;
  std::vector<int> count(units.n, 0);
  for (std::size_t i = 0; i < R; ++i) ++count[u[i]];
  double df = 0;
  for (int c : count)
    if (c > 1) df += c - 1;
  // Scratch of the unit means, reused by every evaluation.
  std::vector<double> num(units.n), den(units.n);
  const auto Q = [&](double t) {
    std::fill(num.begin(), num.end(), 0.0);
    std::fill(den.begin(), den.end(), 0.0);
    for (std::size_t i = 0; i < R; ++i) {
      num[u[i]] += y[i] / (s[i] + t);
      den[u[i]] += 1 / (s[i] + t);
    }
    double q = 0;
    for (std::size_t i = 0; i < R; ++i) {
      if (count[u[i]] < 2) continue;
      const double d = y[i] - num[u[i]] / den[u[i]];
      q += d * d / (s[i] + t);
    }
    return q;
  };
  double tau2 = 0;
  if (df > 0) {
    const double Q0 = Q(0);
    if (Q0 > df) tau2 = q_root(Q, df, Q0 - df, 0).tau2;
  }
  if (tau2_out != nullptr) *tau2_out = tau2;
  ImageRows out;
  out.img = rows.img;
  out.O = y;
  out.E.assign(R, 0);
  out.n.assign(R, 1);
  out.v.resize(R);
  for (std::size_t i = 0; i < R; ++i) out.v[i] = s[i] + tau2;
  return out;
}

std::vector<double> effective_units(const ImageRows& rows, const std::vector<int>& unit,
                                    const std::vector<int>& group, int n_groups, double tau2) {
  check_one_per_row(rows, unit, group, "effective_units: one unit and group per row");
  std::vector<double> out(static_cast<std::size_t>(n_groups), 0);
  const DenseCodes units = dense_codes(unit);
  // The rows of each group present, groups ascending and rows in order, so
  // that the work follows the rows, not n_groups.
  std::vector<std::pair<int, int>> by_group;  // (group, row)
  for (std::size_t i = 0; i < group.size(); ++i)
    if (group[i] >= 0 && group[i] < n_groups) by_group.emplace_back(group[i], static_cast<int>(i));
  std::sort(by_group.begin(), by_group.end());
  std::vector<int> list;
  for (std::size_t s = 0; s < by_group.size();) {
    const int g = by_group[s].first;
    list.clear();
    for (; s < by_group.size() && by_group[s].first == g; ++s) list.push_back(by_group[s].second);
    const GroupUnits g_units = collect_units(rows, list, units.index);
    const UnitFit f = fit_units(g_units, tau2);
    out[static_cast<std::size_t>(g)] = kish_units(g_units, f);
  }
  return out;
}

std::vector<int> informative_units(const ImageRows& rows, const std::vector<int>& unit,
                                   const std::vector<int>& group, int n_groups) {
  check_one_per_row(rows, unit, group, "informative_units: one unit and group per row");
  std::vector<int> out(static_cast<std::size_t>(n_groups), 0);
  const DenseCodes dense = dense_codes(unit);
  const std::size_t units = dense.n;
  std::vector<int> unit_group(units, -1);
  std::vector<char> varies(units, 0);
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (group[i] < 0 || group[i] >= n_groups) continue;
    const int u = dense.index[i];
    unit_group[u] = group[i];
    // An estimate of exactly +1 or -1 is the allocation statistic at its
    // bound; NaN counts as informative.
    if (std::fabs((rows.O[i] - rows.E[i]) / rows.n[i]) != 1) varies[u] = 1;
  }
  for (std::size_t u = 0; u < units; ++u)
    if (unit_group[u] >= 0 && varies[u]) ++out[unit_group[u]];
  return out;
}

TestRules test_rules(bool /*allocation*/) { return {false, true}; }

}  // namespace raravuzi
