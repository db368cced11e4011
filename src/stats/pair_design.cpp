// The design step of one (pair, radius): a meta-regression on the two group
// indicators and the centred covariates, whose first contrast is the group
// difference adjusted for them.
#include "stats/pair_design.h"

#include <cmath>
#include <cstddef>

#include "shared/dense_codes.h"

namespace raravuzi {

namespace {

// The proportion of the from type is floored at half a cell, so that an image
// without any from cell still has a finite log abundance.
double log_abundance(const double* counts, int n_types, int m, int from) {
  const double* c = counts + static_cast<std::size_t>(m) * n_types;
  double total = 0;
  for (int t = 0; t < n_types; ++t) total += c[t];
  const double own = c[from] < 0.5 ? 0.5 : c[from];
  return std::log(own / total);
}

// Values of a column that differ by at most this share of its largest
// magnitude are taken as equal: a covariate computed per image (an area, a
// mean over the patient) rounds in its last bits, and those few ulps must not
// decide whether tau2 is estimated; a spread far above rounding (1e-8 of the
// scale) is a change.
constexpr double kSameValue = 0x1p-47;  // 32 ulps of 1

// A NaN counts as a change, so an undefined covariate is never taken as
// constant; so does any change in a column that is not finite throughout.
bool constant_within_units(const std::vector<double>& column, const std::vector<int>& unit) {
  double scale = 0;
  for (double x : column) scale = std::fmax(scale, std::fabs(x));
  const double same = std::isfinite(scale) ? kSameValue * scale : 0;
  const DenseCodes units = dense_codes(unit);
  std::vector<double> first(units.n);
  std::vector<char> seen(units.n, 0);
  for (std::size_t k = 0; k < column.size(); ++k) {
    const std::size_t u = static_cast<std::size_t>(units.index[k]);
    if (!seen[u]) {
      seen[u] = 1;
      first[u] = column[k];
    } else if (!(column[k] == first[u] || std::fabs(column[k] - first[u]) <= same)) {
      return false;
    }
  }
  return true;
}

void centre(std::vector<double>& column) {
  if (column.empty()) return;
  long double sum = 0;
  for (double x : column) sum += x;
  const double mean = static_cast<double>(sum / static_cast<long double>(column.size()));
  for (double& x : column) x -= mean;
}

}  // namespace

PairDesignResult pair_design_test(const ImageRows& rows, const std::vector<int>& unit,
                                  const std::vector<int>& group, int n_units,
                                  const double* counts, int n_types, int from, bool abundance,
                                  const double* design, int e, bool random, double tau2,
                                  bool hartung_knapp, bool se_positive, bool pooled) {
  PairDesignResult out;
  const std::size_t n = rows.O.size();
  if (n == 0 && e == 0) return out;

  std::vector<char> kept(n);
  for (std::size_t i = 0; i < n; ++i) kept[i] = group[i] >= 0;

  std::vector<double> abund;
  if (abundance && n > 0) {
    abund.resize(n);
    for (std::size_t i = 0; i < n; ++i) abund[i] = log_abundance(counts, n_types, rows.img[i], from);
    bool have_first = false;
    double first = 0;
    for (std::size_t i = 0; i < n && !out.abundance_used; ++i) {
      if (!kept[i]) continue;
      if (!have_first) {
        have_first = true;
        first = abund[i];
      } else if (!(abund[i] == first)) {
        out.abundance_used = true;
      }
    }
  }

  const int q = e + (out.abundance_used ? 1 : 0);
  if (q == 0) return out;
  if (!se_positive) {
    // The excess test saw no variation; an adjusted contrast of the same rows
    // would only restate that.
    out.status = 2;
    out.tests.assign(1, DesignResult());
    out.tests[0].reason = "no_variation";
    return out;
  }

  if (e > 0)
    for (std::size_t i = 0; i < n; ++i) {
      if (!kept[i]) continue;
      const double* d = design + static_cast<std::size_t>(rows.img[i]) * e;
      for (int j = 0; j < e; ++j)
        if (std::isnan(d[j])) {
          kept[i] = 0;
          break;
        }
    }

  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i]) used.push_back(i);
  const std::size_t W = used.size();

  std::vector<std::vector<double>> cov(static_cast<std::size_t>(q), std::vector<double>(W));
  std::vector<int> unit_k(W);
  for (std::size_t k = 0; k < W; ++k) {
    const std::size_t i = used[k];
    unit_k[k] = unit[i];
    int c = 0;
    if (out.abundance_used) cov[c++][k] = abund[i];
    for (int j = 0; j < e; ++j)
      cov[c + j][k] = design[static_cast<std::size_t>(rows.img[i]) * e + j];
  }

  double tau2_used = 0;
  if (random) {
    bool constant = true;
    for (const auto& column : cov) constant = constant && constant_within_units(column, unit_k);
    // With covariates that never change inside a unit the design model is a
    // unit-level regression and its own between-unit variance can be found.
    tau2_used = constant ? -1.0 : tau2;
  }
  for (auto& column : cov) centre(column);

  const int p = q + 2;
  std::vector<double> X(W * p, 0.0);
  ImageRows sub;
  for (std::size_t k = 0; k < W; ++k) {
    const std::size_t i = used[k];
    double* row = X.data() + k * p;
    row[0] = group[i] == 0 ? 1.0 : 0.0;
    row[1] = group[i] == 1 ? 1.0 : 0.0;
    for (int c = 0; c < q; ++c) row[2 + c] = cov[c][k];
    sub.img.push_back(rows.img[i]);
    sub.O.push_back(rows.O[i]);
    sub.E.push_back(rows.E[i]);
    sub.n.push_back(rows.n[i]);
    sub.v.push_back(rows.v[i]);
  }

  std::vector<double> L(static_cast<std::size_t>(q + 1) * p, 0.0);
  L[0] = -1.0;
  L[1] = 1.0;
  for (int c = 1; c <= q; ++c) L[static_cast<std::size_t>(c) * p + c + 1] = 1.0;

  out.tests = design_tests(sub, unit_k, n_units, X, p, L, q + 1, tau2_used, hartung_knapp,
                           pooled ? 2 : 0);
  out.status = out.tests[0].ok ? 1 : 2;
  return out;
}

}  // namespace raravuzi
