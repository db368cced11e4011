// Design contrast tests: contrasts of the design coefficients one at a time,
// with the CR2 variance of the model whitened unit by unit and
// Bell-McCaffrey df, and the availability test built on them; and the CR2
// adjustment of each unit that the joint test shares.
#include "stats/design_tests.h"

#include "shared/eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "stats/design_model.h"
#include "stats/distributions.h"

namespace raravuzi {
namespace design {

void design_cr2_adjust(const DesignFit& F, std::vector<Adjustment>& adjust) {
  const std::size_t n_units = F.offset.size() - 1;
  adjust.resize(n_units);
  MatrixXd S(F.p, F.p);
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(F.p);
  for (std::size_t u = 0; u < n_units; ++u) {
    const auto Q = unit_basis(F, u);
    Adjustment& A = adjust[u];
    S.noalias() = -(Q.transpose() * Q);
    S.diagonal().array() += 1;
    es.compute(S);
    const double zero = rounding_zero(F.p, Q.rows());
    A.V = es.eigenvectors();
    const VectorXd& mu = es.eigenvalues();
    A.root.resize(F.p);
    A.leverage = (1 - mu.array()).max(0.0);  // mu rounds to just above 1 outside Q_u's span
    A.seen.resize(F.p);
    A.gain = 1;
    A.null = false;
    for (int k = 0; k < F.p; ++k) {
      if (mu(k) > zero) {
        A.root(k) = 1 / std::sqrt(mu(k));
        A.seen(k) = A.leverage(k);
        A.gain = std::max(A.gain, A.root(k));
      } else {
        A.root(k) = 0;
        A.seen(k) = 0;
        // Directions outside the span of Q_u' have mu = 1, so a null one lies in it.
        A.null = true;
      }
    }
    A.resid.noalias() = A.V.transpose() * (Q.transpose() * unit_resid(F, u));
    // With fewer rows than columns the p - r eigenvalues nearest 1 belong to
    // directions orthogonal to Q_u's rows: nothing of the unit lies there,
    // and a unit whose span is all null (one image of leverage one) then
    // contributes exactly 0.
    for (Eigen::Index k = Q.rows(); k < F.p; ++k) {
      A.leverage(k) = 0;
      A.seen(k) = 0;
      A.resid(k) = 0;
    }
  }
}

Fitted fit_design(const ImageRows& rows, const std::vector<int>& unit,
                  const std::vector<double>& design, int p, double tau2) {
  Fitted f;
  f.X = scaled_design(rows, design, p);
  f.units = build_units(unit);
  if (static_cast<long>(f.units.size()) <= p) {
    f.reason = kTooFewUnits;
    return f;
  }
  f.tau2 = tau2 < 0 ? estimate_tau2(rows, f.units, f.X, f.fit) : tau2;
  if (std::isinf(f.tau2)) {
    f.tau2 = 0;
    f.reason = kTau2Unbounded;
    return f;
  }
  design_fit(rows, f.units, f.X, f.tau2, f.fit);
  if (f.fit.singular) {
    f.reason = "singular_covariance";
  } else if (!f.fit.ok) {
    f.reason = "design_not_full_rank";
  } else {
    design_cr2_adjust(f.fit, f.adjust);
    for (std::size_t u = 0; u < f.units.size(); ++u) {
      f.largest_unit = std::max(f.largest_unit, static_cast<Eigen::Index>(f.units[u].size()));
      f.any_null = f.any_null || f.adjust[u].has_null();
    }
    if (has_no_variation(rows, f.fit)) f.reason = "no_variation";
  }
  return f;
}

}  // namespace design

using namespace design;

std::vector<DesignResult> design_tests(const ImageRows& rows, const std::vector<int>& unit,
                                       int n_units, const std::vector<double>& design, int p,
                                       const std::vector<double>& contrasts, int n_contrasts,
                                       double tau2, bool hartung_knapp, int pooled_k) {
  std::vector<DesignResult> out(static_cast<std::size_t>(n_contrasts));
  check_design_inputs("design_tests", rows, unit, design, p, contrasts, n_contrasts);
  for (int code : unit)
    if (code >= n_units) throw std::invalid_argument("design_tests: unit code not below n_units");
  Fitted f = fit_design(rows, unit, design, p, tau2);
  if (f.reason) {
    for (DesignResult& r : out) r.reason = f.reason;
    return out;
  }
  const DesignFit& fit = f.fit;
  const std::size_t n_fit_units = f.units.size();

  // Scratch of the per-unit loops below.
  VectorXd c, cw, t, Rt;
  double phi = 1;
  if (pooled_k >= 1 && !hartung_knapp) {
    double num = 0, den = 0;
    std::vector<double> unit_k;
    for (int k = 0; k < std::min(pooled_k, p); ++k) {
      unit_k.assign(static_cast<std::size_t>(p), 0.0);
      unit_k[k] = 1;
      const VectorXd a = to_basis(fit, unit_k.data());
      double users = 0, robust = 0;
      for (std::size_t u = 0; u < n_fit_units; ++u) {
        bool used = false;
        for (int i : f.units[u]) used = used || !(design[static_cast<std::size_t>(i) * p + k] == 0);
        users += used;
        const Adjustment& A = f.adjust[u];
        c.noalias() = A.V.transpose() * a;
        const double P = (c.array() * A.root.array() * A.resid.array()).sum();
        robust += P * P;
      }
      num += users * robust / a.squaredNorm();
      den += users;
    }
    phi = num / den;
  }

  const double D = static_cast<double>(n_fit_units) - p;
  double q_hk = kNaN;
  bool have_q = false;
  MatrixXd R(p, p);
  for (int j = 0; j < n_contrasts; ++j) {
    DesignResult& res = out[j];
    const double* L = contrasts.data() + static_cast<std::size_t>(j) * p;
    const VectorXd a = to_basis(fit, L);
    res.influence.assign(static_cast<std::size_t>(n_units), 0.0);
    // Bell-McCaffrey: with the whitened residuals of working covariance I - H
    // and the CR2 weights w_u = A_u Q_u a, the variance's mean is the sum of
    // d_u = w_u'(I - H_u) w_u (the kept lambda c^2) and the trace of its square
    // is sum_u d_u^2 + sum over unit pairs of (t_u't_v)^2, t_u = Q_u' w_u.
    // Each term is a sum of squares, so that nothing cancels where one unit
    // holds nearly all of its group's information.
    double V = 0, share = 0, own = 0, cross = 0;
    R.setZero();
    for (std::size_t u = 0; u < n_fit_units; ++u) {
      const Adjustment& A = f.adjust[u];
      c.noalias() = A.V.transpose() * a;
      const double g = (c.array() * A.root.array() * A.resid.array()).sum();
      res.influence[unit[f.units[u][0]]] = g;
      V += g * g;
      cw = c.array() * A.root.array() * A.leverage.array();
      t.noalias() = A.V * cw;
      const double d = (A.seen.array() * c.array().square()).sum();
      share += d;
      own += d * d;
      Rt.noalias() = R.triangularView<Eigen::Upper>() * t;
      cross += Rt.squaredNorm();
      add_row(R, t);
    }
    double df = share * share / (own + 2 * cross);
    res.ok = true;
    res.tau2 = f.tau2;
    res.theta.assign(fit.beta.data(), fit.beta.data() + p);
    res.estimate = a.dot(fit.coords);
    // The working-model mean of the CR2 variance is L'BL = |a|^2 less what
    // the units' null directions take: a contrast that units of leverage one
    // carry for the most part is refused, whatever variance variant is asked.
    const double model = a.squaredNorm();
    if (f.any_null && !(share >= kMinVisibleShare * model)) {
      res = DesignResult();
      res.reason = kTooFewUnits;
      continue;
    }
    double var = V;
    if (hartung_knapp) {
      if (!have_q) {
        q_hk = fitted_q(f.units, fit);
        have_q = true;
      }
      df = D;
      const double floor = std::fmax(q_hk / D, 1.0) * model;
      if (floor > var) var = floor;
    } else if (pooled_k > 0) {
      var = model * phi;
    }
    // A zero or NaN variance would report p = 0 or NaN as a test.
    if (!(var > 0)) {
      res = DesignResult();
      res.reason = "no_variation";
      continue;
    }
    res.se = std::sqrt(var);
    res.df = df;
    res.p = pt_two_sided(res.estimate / res.se, df);
  }
  return out;
}

DesignResult design_test(const ImageRows& rows, const std::vector<int>& unit, int n_units,
                         const std::vector<double>& design, int p,
                         const std::vector<double>& contrast, double tau2) {
  return design_tests(rows, unit, n_units, design, p, contrast, 1, tau2, false, 0)[0];
}

DesignResult availability_test(const ImageRows& rows, const std::vector<int>& unit,
                               const std::vector<int>& group, int n_units,
                               const std::vector<double>& covariate, double tau2) {
  const std::size_t J = rows.O.size();
  if (rows.img.size() != J)
    throw std::invalid_argument("availability_test: image row columns differ in length");
  if (unit.size() != J || group.size() != J || covariate.size() != J)
    throw std::invalid_argument("availability_test: one unit, group and covariate per row");
  ImageRows kept;
  std::vector<int> kept_unit, kept_group;
  std::vector<double> kept_cov;
  for (std::size_t i = 0; i < J; ++i) {
    if (group[i] < 0) continue;
    kept.img.push_back(rows.img[i]);
    kept.O.push_back(rows.O[i]);
    kept.E.push_back(rows.E[i]);
    kept.n.push_back(rows.n[i]);
    kept.v.push_back(rows.v[i]);
    kept_unit.push_back(unit[i]);
    kept_group.push_back(group[i]);
    kept_cov.push_back(covariate[i]);
  }
  double mean = 0;
  for (double x : kept_cov) mean += x;
  mean = kept_cov.empty() ? kNaN : mean / static_cast<double>(kept_cov.size());
  std::vector<double> design;
  design.reserve(3 * kept_cov.size());
  for (std::size_t i = 0; i < kept_cov.size(); ++i) {
    design.push_back(kept_group[i] == 0 ? 1 : 0);
    design.push_back(kept_group[i] == 1 ? 1 : 0);
    design.push_back(kept_cov[i] - mean);
  }
  return design_test(kept, kept_unit, n_units, design, 3, {-1, 1, 0}, tau2);
}

}  // namespace raravuzi
