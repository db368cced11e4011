// Per-group intercept fits of the two-group count models.
#include "stats/group_fits.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>

namespace raravuzi {
namespace {

// Firth's penalty adds half a count to the Poisson total.
double firth_add(const std::string& estimator) {
  if (estimator == "mle") return 0.0;
  if (estimator == "firth") return 0.5;
  throw std::invalid_argument("estimator must be 'mle' or 'firth'");
}

double expit(double z) {
  if (z >= 0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}

template <typename Count>
GroupFit poisson_fit(const std::vector<Count>& counts, const std::vector<double>& exposure,
                     const std::vector<int>& group, const std::string& estimator) {
  const double add = firth_add(estimator);
  double Y[2] = {0.0, 0.0};
  double E[2] = {0.0, 0.0};
  const std::size_t n = counts.size();
  for (std::size_t i = 0; i < n; ++i) {
    Y[group[i]] += static_cast<double>(counts[i]);
    E[group[i]] += exposure[i];
  }
  GroupFit fit;
  for (int g = 0; g < 2; ++g) fit.beta[g] = std::log((Y[g] + add) / E[g]);
  const double rate[2] = {std::exp(fit.beta[0]), std::exp(fit.beta[1])};
  fit.fitted.resize(n);
  // A row of no exposure expects no count whatever its group's rate, which
  // is not finite when the whole group has no exposure (0 times it is NaN).
  for (std::size_t i = 0; i < n; ++i)
    fit.fitted[i] = exposure[i] == 0 ? 0.0 : rate[group[i]] * exposure[i];
  return fit;
}

// The rows of one group, pooled by offset in order of first appearance.
struct OffsetPool {
  std::vector<double> offset;
  std::vector<double> weight;
  std::unordered_map<double, std::size_t> where;

  void add(double o, double w) {
    const auto found = where.emplace(o, offset.size());
    if (found.second) {
      offset.push_back(o);
      weight.push_back(w);
    } else {
      weight[found.first->second] += w;
    }
  }
};

// Score of the intercept b (Firth-penalised or plain) and its derivative.
struct Score {
  double s;
  double ds;
};

// Successes and failures enter symmetrically: U = Y - sum(w M mu) equals
// sum(w M (1 - mu)) - F with F the failures, and the form with the smaller
// sum keeps U's sign in both tails, where mu or 1 - mu rounds away (so a
// group of all successes finds no root, as one of all failures does).
Score binomial_score(double Y, double N, const std::vector<double>& weights,
                     const std::vector<double>& offsets, double multiplier, bool firth, double b) {
  double expected = 0.0, expected_fail = 0.0, I = 0.0, J = 0.0, K = 0.0;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    const double z = offsets[k] + b;
    const double mu = expit(z);
    const double nu = expit(-z);  // 1 - mu without cancellation
    const double wm = weights[k] * multiplier;
    const double v = wm * mu * nu;
    expected += wm * mu;
    expected_fail += wm * nu;
    I += v;
    J += v * (nu - mu);
    K += v * (1.0 - 6.0 * mu * nu);
  }
  const double U = expected <= expected_fail ? Y - expected : expected_fail - (N - Y);
  if (!firth) return {U, -I};
  const double JI = J / I;
  return {U + 0.5 * JI, 0.5 * (K / I - JI * JI) - I};
}

// Safeguarded Newton on a bracket that is widened outwards from [-1, 1]; the
// score falls in b, so S(lo) >= 0 >= S(hi) brackets the root.
double solve_binomial_intercept(double Y, const std::vector<double>& weights,
                                const std::vector<double>& offsets, double multiplier,
                                bool firth) {
  const bool empty = offsets.empty();
  double N = 0.0;  // trials of the group
  for (double w : weights) N += w * multiplier;
  auto score = [&](double b) {
    return binomial_score(Y, N, weights, offsets, multiplier, firth, b).s;
  };
  double lo = -1.0, hi = 1.0;
  if (!(empty && firth)) {
    while (empty ? Y < 0 : score(lo) < 0) {
      lo -= 2.0 * (1.0 - lo);
      if (lo < -1000.0) throw std::runtime_error("binomial fit: no root");
    }
    while (empty ? Y > 0 : score(hi) > 0) {
      hi += 2.0 * (hi - lo);
      if (hi > 1000.0) throw std::runtime_error("binomial fit: no root");
    }
  }
  double b = 0.5 * (lo + hi);
  for (int iter = 0; iter < 200; ++iter) {
    const Score sc = binomial_score(Y, N, weights, offsets, multiplier, firth, b);
    if (sc.s > 0)
      lo = b;
    else
      hi = b;  // a NaN score lands here too
    double next = 0.5 * (lo + hi);
    if (sc.ds < 0) {
      const double t = b - sc.s / sc.ds;
      if (t > lo && t < hi) next = t;
    }
    if (std::fabs(next - b) < 1e-13 * std::fmax(1.0, std::fabs(b)) || hi - lo < 1e-14)
      return next;
    b = next;
  }
  throw std::runtime_error("binomial fit did not converge");
}

// trials_of(i) is the row's number of trials; pooled_weight(i) what the row
// adds to its offset's pool; multiplier scales the pooled weights.
template <typename Trials, typename Pooled>
GroupFit binomial_fit(const std::vector<int>& counts, Trials trials_of, Pooled pooled_weight,
                      double multiplier, const std::vector<double>& p0,
                      const std::vector<int>& group, const std::string& estimator) {
  const bool firth = firth_add(estimator) > 0;
  const std::size_t n = counts.size();
  std::vector<double> offset(n);
  OffsetPool pool[2];
  double Y[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    offset[i] = std::log(p0[i] / (1.0 - p0[i]));
    Y[group[i]] += counts[i];
    pool[group[i]].add(offset[i], pooled_weight(i));
  }
  GroupFit fit;
  for (int g = 0; g < 2; ++g)
    fit.beta[g] =
        solve_binomial_intercept(Y[g], pool[g].weight, pool[g].offset, multiplier, firth);
  fit.fitted.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    fit.fitted[i] = trials_of(i) * expit(fit.beta[group[i]] + offset[i]);
  return fit;
}

}  // namespace

GroupFit fit_poisson(const std::vector<double>& counts, const std::vector<double>& exposure,
                     const std::vector<int>& group, const std::string& estimator) {
  return poisson_fit(counts, exposure, group, estimator);
}

GroupFit fit_poisson(const std::vector<int>& counts, const std::vector<double>& exposure,
                     const std::vector<int>& group, const std::string& estimator) {
  return poisson_fit(counts, exposure, group, estimator);
}

GroupFit fit_binomial(const std::vector<int>& counts, const std::vector<int>& trials,
                      const std::vector<double>& p0, const std::vector<int>& group,
                      const std::string& estimator) {
  auto m = [&](std::size_t i) { return static_cast<double>(trials[i]); };
  return binomial_fit(counts, m, m, 1.0, p0, group, estimator);
}

GroupFit fit_binomial(const std::vector<int>& counts, int trials, const std::vector<double>& p0,
                      const std::vector<int>& group, const std::string& estimator) {
  const double m = trials;
  return binomial_fit(
      counts, [m](std::size_t) { return m; }, [](std::size_t) { return 1.0; }, m, p0, group,
      estimator);
}

double naive_variance(const std::vector<int>& group, const std::vector<double>& w) {
  double W[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < group.size(); ++i) W[group[i]] += w[i];
  return 1.0 / W[0] + 1.0 / W[1];
}

}  // namespace raravuzi
