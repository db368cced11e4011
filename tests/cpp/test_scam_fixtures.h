// Fixtures of the monotone fit's tests: a small increasing-curve problem
// built from its rows, its penalties, and a reference linear solve.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "fitters/core/scam_fit.h"

namespace scam_fixtures {

using Vec = std::vector<double>;

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

// A small increasing-curve problem: an intercept and four hinge functions
// max(0, x - knot) whose coefficients are exp of their working values, so
// the fitted curve is increasing. Sufficient statistics are formed from 40
// rows here, so the fit below never sees the rows.
struct Rows {
  int n;
  std::vector<Vec> x;  // n rows of p values
  Vec y;
};

inline Rows hinge_rows() {
  Rows d;
  d.n = 40;
  const double knots[4] = {0.0, 0.25, 0.5, 0.75};
  for (int i = 0; i < d.n; ++i) {
    const double t = i / 39.0;
    Vec row = {1.0};
    for (double k : knots) row.push_back(t > k ? t - k : 0.0);
    d.x.push_back(row);
    d.y.push_back(std::tanh(4.0 * (t - 0.4)) + 0.2 * std::sin(13.0 * i));
  }
  return d;
}

inline raravuzi::ScamProblem problem_from(const Rows& d, const std::vector<char>& mono,
                                          const std::vector<Vec>& pen) {
  const int p = static_cast<int>(d.x[0].size());
  raravuzi::ScamProblem prob;
  prob.n_coef = p;
  prob.n_obs = d.n;
  prob.xtx.assign(static_cast<std::size_t>(p) * p, 0.0);
  prob.xty.assign(p, 0.0);
  for (int r = 0; r < d.n; ++r) {
    for (int i = 0; i < p; ++i) {
      prob.xty[i] += d.x[r][i] * d.y[r];
      for (int j = 0; j < p; ++j) prob.xtx[i * p + j] += d.x[r][i] * d.x[r][j];
    }
    prob.yy += d.y[r] * d.y[r];
  }
  prob.penalties = pen;
  prob.mono = mono;
  return prob;
}

// The same with k hinges at knots 0, 1/k, ..., (k-1)/k over n rows of an
// increasing convex curve with a fixed wiggle as noise.
inline Rows many_hinge_rows(int n, int k) {
  Rows d;
  d.n = n;
  for (int i = 0; i < n; ++i) {
    const double t = i / (n - 1.0);
    Vec row = {1.0};
    for (int j = 0; j < k; ++j) row.push_back(t > j / double(k) ? t - j / double(k) : 0.0);
    d.x.push_back(row);
    d.y.push_back(std::exp(3.0 * t * t) + 0.3 * std::sin(13.0 * i) * std::cos(5.0 * i));
  }
  return d;
}

// A p x p penalty of differences of the given order on coefficients first
// .. first + size - 1 (order 0: a ridge).
inline Vec difference_penalty(int p, int first, int size, int order) {
  std::vector<Vec> rows;
  for (int i = 0; i < size; ++i) {
    Vec r(p, 0.0);
    r[first + i] = 1.0;
    rows.push_back(r);
  }
  for (int o = 0; o < order; ++o) {
    std::vector<Vec> next;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      Vec r(p);
      for (int c = 0; c < p; ++c) r[c] = rows[i + 1][c] - rows[i][c];
      next.push_back(r);
    }
    rows = std::move(next);
  }
  Vec s(static_cast<std::size_t>(p) * p, 0.0);
  for (const Vec& r : rows)
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) s[static_cast<std::size_t>(i) * p + j] += r[i] * r[j];
  return s;
}

// First differences of the working values of coefficients 1..4, and a ridge
// on coefficients 3 and 4.
inline Vec first_difference_penalty() {
  Vec s(25, 0.0);
  for (int k = 1; k < 4; ++k) {
    const int a = k, b = k + 1;
    s[a * 5 + a] += 1;
    s[b * 5 + b] += 1;
    s[a * 5 + b] -= 1;
    s[b * 5 + a] -= 1;
  }
  return s;
}
inline Vec ridge_penalty() {
  Vec s(25, 0.0);
  s[3 * 5 + 3] = 1;
  s[4 * 5 + 4] = 1;
  return s;
}

inline const std::vector<char> kMono = {0, 1, 1, 1, 1};
inline const std::vector<char> kFree = {0, 0, 0, 0, 0};

// Solution of A x = b by Gaussian elimination with partial pivoting.
inline Vec gauss_solve(Vec a, Vec b, int p) {
  for (int c = 0; c < p; ++c) {
    int piv = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(a[r * p + c]) > std::fabs(a[piv * p + c])) piv = r;
    for (int k = 0; k < p; ++k) std::swap(a[c * p + k], a[piv * p + k]);
    std::swap(b[c], b[piv]);
    for (int r = c + 1; r < p; ++r) {
      const double f = a[r * p + c] / a[c * p + c];
      for (int k = c; k < p; ++k) a[r * p + k] -= f * a[c * p + k];
      b[r] -= f * b[c];
    }
  }
  Vec x(p);
  for (int r = p - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < p; ++k) s -= a[r * p + k] * x[k];
    x[r] = s / a[r * p + r];
  }
  return x;
}

}  // namespace scam_fixtures
