// Design tests: the GLS fit of the image rows on a design with a between-unit
// variance, its Paule-Mandel type tau2 estimate, and contrast tests with the
// CR2 variance of the model whitened unit by unit (Bell-McCaffrey df for one
// contrast, the HTZ F approximation for several). Eigen runs on the calling
// thread: the package builds without OpenMP, so the pair-test workers get
// results independent of their number.
#include "design_tests.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "dense_codes.h"
#include "distributions.h"

namespace raravuzi {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using RowMajorMap =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Units build_units(const std::vector<int>& unit) {
  const DenseCodes dense = dense_codes(unit);
  Units units(dense.n);
  for (std::size_t i = 0; i < unit.size(); ++i)
    units[static_cast<std::size_t>(dense.index[i])].push_back(static_cast<int>(i));
  return units;
}

// X(i, k) = n_i * design[i p + k]: the model in the scale of O - E.
MatrixXd scaled_design(const ImageRows& rows, const std::vector<double>& design, int p) {
  const Eigen::Index J = static_cast<Eigen::Index>(rows.O.size());
  MatrixXd X(J, p);
  for (Eigen::Index i = 0; i < J; ++i)
    for (int k = 0; k < p; ++k) X(i, k) = rows.n[i] * design[i * p + k];
  return X;
}

struct DesignFit {
  bool ok = false;
  VectorXd beta;
  MatrixXd bread;                    // inverse information matrix
  std::vector<MatrixXd> whitened_x;  // L_u^-1 X_u per unit
  std::vector<VectorXd> whitened_y;  // L_u^-1 (O - E)_u per unit
  // A unit covariance that did not factorise into a finite positive
  // Cholesky diagonal (v <= 0 at tau2 = 0, NaN): nothing of the fit holds.
  bool singular = false;
  // Cholesky factors L_u, kept with the whitened blocks so that a refit
  // into the same fit reuses their storage.
  std::vector<MatrixXd> factor;
  // 1-norm condition number of the column-equilibrated information matrix:
  // the rounding of B, and so of every hat block M_u B M_u', grows with it.
  double condition = 0;
};

// Powers of two s_j that bring each diagonal entry of the symmetric A into
// [1/4, 1) as s_j^2 A_jj, so that S A S does not depend on the units of a
// column and the scaling itself rounds nothing. False for a diagonal entry
// that is zero, negative or not finite.
bool equilibrate(const MatrixXd& A, VectorXd& scale) {
  const Eigen::Index p = A.rows();
  scale.resize(p);
  for (Eigen::Index j = 0; j < p; ++j) {
    const double d = A(j, j);
    if (!(d > 0) || !std::isfinite(d)) return false;
    int e = 0;
    std::frexp(d, &e);  // d = m 2^e, m in [1/2, 1)
    const int half = e > 0 ? (e + 1) / 2 : e / 2;  // ceil(e / 2)
    scale(j) = std::ldexp(1.0, -half);
  }
  return true;
}

// The inverse of an information matrix, taken on its equilibrated form S I S:
// the rank decision and the rounding of the inverse then do not depend on the
// units a design column is measured in. A zero diagonal entry (a column that
// is zero over the whitened rows) or a NaN or infinite one is rank deficiency.
// On success bread = I^-1 and condition = |S I S|_1 |(S I S)^-1|_1.
bool invert_information(const MatrixXd& info, MatrixXd& bread, double& condition) {
  const Eigen::Index p = info.rows();
  VectorXd scale;
  if (!equilibrate(info, scale)) return false;
  const MatrixXd scaled = scale.asDiagonal() * info * scale.asDiagonal();
  if (!scaled.allFinite()) return false;
  const Eigen::ColPivHouseholderQR<MatrixXd> qr(scaled);
  if (qr.rank() < p) return false;
  const MatrixXd inverse = Eigen::PartialPivLU<MatrixXd>(scaled).inverse();
  condition = scaled.cwiseAbs().colwise().sum().maxCoeff() *
              inverse.cwiseAbs().colwise().sum().maxCoeff();
  bread = scale.asDiagonal() * inverse * scale.asDiagonal();
  return true;
}

// Factorises the r x r block in place (lower triangle). Eigen's LLT passes a
// NaN pivot as success, so the diagonal is checked too: the factor of a
// covariance with v <= 0 or a NaN would otherwise pass as a fit.
bool factor_in_place(MatrixXd& L) {
  const Eigen::LLT<Eigen::Ref<MatrixXd>> llt(L);
  if (llt.info() != Eigen::Success) return false;
  for (Eigen::Index j = 0; j < L.rows(); ++j)
    if (!(L(j, j) > 0) || !std::isfinite(L(j, j))) return false;
  return true;
}

// Refits into `fit`, reusing its per-unit storage.
void design_fit(const ImageRows& rows, const Units& units, const MatrixXd& X, double tau2,
                DesignFit& fit) {
  const int p = static_cast<int>(X.cols());
  const std::size_t n_units = units.size();
  fit.ok = false;
  fit.singular = false;
  fit.factor.resize(n_units);
  fit.whitened_x.resize(n_units);
  fit.whitened_y.resize(n_units);
  MatrixXd info = MatrixXd::Zero(p, p);
  VectorXd score = VectorXd::Zero(p);
  for (std::size_t u = 0; u < n_units; ++u) {
    const std::vector<int>& idx = units[u];
    const int r = static_cast<int>(idx.size());
    MatrixXd& L = fit.factor[u];
    L.resize(r, r);
    for (int l = 0; l < r; ++l) {
      const double nl = rows.n[idx[l]] * tau2;
      for (int k = l; k < r; ++k) L(k, l) = rows.n[idx[k]] * nl;
      L(l, l) += rows.v[idx[l]];
    }
    if (!factor_in_place(L)) {
      fit.singular = true;
      return;
    }
    MatrixXd& M = fit.whitened_x[u];
    VectorXd& z = fit.whitened_y[u];
    M.resize(r, p);
    z.resize(r);
    for (int k = 0; k < r; ++k) {
      for (int c = 0; c < p; ++c) M(k, c) = X(idx[k], c);
      z(k) = rows.O[idx[k]] - rows.E[idx[k]];
    }
    const auto lower = L.triangularView<Eigen::Lower>();
    lower.solveInPlace(M);
    lower.solveInPlace(z);
    for (int a = 0; a < p; ++a) {
      const double* Ma = M.col(a).data();
      for (int b = 0; b <= a; ++b) {
        const double* Mb = M.col(b).data();
        double x = 0;
        for (int k = 0; k < r; ++k) x += Ma[k] * Mb[k];
        info(a, b) += x;
      }
      double y = 0;
      for (int k = 0; k < r; ++k) y += Ma[k] * z(k);
      score(a) += y;
    }
  }
  info.triangularView<Eigen::StrictlyUpper>() = info.transpose();
  if (!invert_information(info, fit.bread, fit.condition)) return;
  fit.beta = fit.bread * score;
  fit.ok = true;
}

// Q of a fit made at tau2: the units' score residuals over their model
// variances T_u (1 + tau2 T_u).
double fitted_q(const ImageRows& rows, const Units& units, const MatrixXd& X, double tau2,
                const DesignFit& fit) {
  if (!fit.ok) return kNaN;
  double q = 0;
  for (const std::vector<int>& idx : units) {
    double S = 0, T = 0;
    for (int i : idx) {
      const double r = (rows.O[i] - rows.E[i]) - X.row(i).dot(fit.beta);
      S += r * rows.n[i] / rows.v[i];
      T += rows.n[i] * rows.n[i] / rows.v[i];
    }
    q += S * S / ((tau2 * T + 1) * T);
  }
  return q;
}

double design_q(const ImageRows& rows, const Units& units, const MatrixXd& X, double tau2,
                DesignFit& fit) {
  design_fit(rows, units, X, tau2, fit);
  return fitted_q(rows, units, X, tau2, fit);
}

// The same GLS fit and Q as design_q, for the compound-symmetric unit
// covariances V_u = diag(v) + tau2 n n': by Sherman-Morrison
// X_u' V_u^-1 X_u = A_u - w_u a_u a_u' with w_u = tau2 / (1 + tau2 T_u), so a
// refit costs O(units p^2) from unit sums taken once, where the Cholesky route
// pays a square root and divisions per image at each of the search's ~35
// evaluations. Used only when every v is positive and every value finite: then
// every V_u is positive definite at tau2 >= 0, as the Cholesky route requires.
struct UnitSums {
  bool usable = false;
  int p = 0;
  std::vector<double> A, a, c, b, T;  // per unit: p x p, p, p, 1, 1
  MatrixXd info;
  VectorXd score;
};

UnitSums unit_sums(const ImageRows& rows, const Units& units, const MatrixXd& X) {
  UnitSums s;
  const int p = static_cast<int>(X.cols());
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  s.p = p;
  s.A.assign(units.size() * pp, 0.0);
  s.a.assign(units.size() * p, 0.0);
  s.c.assign(units.size() * p, 0.0);
  s.b.assign(units.size(), 0.0);
  s.T.assign(units.size(), 0.0);
  for (std::size_t u = 0; u < units.size(); ++u) {
    double* A = &s.A[u * pp];
    double* a = &s.a[u * p];
    double* c = &s.c[u * p];
    for (int i : units[u]) {
      const double n = rows.n[i], v = rows.v[i], y = rows.O[i] - rows.E[i];
      if (!(v > 0) || !std::isfinite(v) || !std::isfinite(n) || !std::isfinite(y)) return s;
      for (int k = 0; k < p; ++k) {
        const double xk = X(i, k);
        if (!std::isfinite(xk)) return s;
        for (int l = 0; l < p; ++l) A[k * p + l] += xk * X(i, l) / v;
        a[k] += xk * n / v;
        c[k] += xk * y / v;
      }
      s.b[u] += n * y / v;
      s.T[u] += n * n / v;
    }
  }
  s.info.resize(p, p);
  s.score.resize(p);
  s.usable = true;
  return s;
}

double summed_q(UnitSums& s, double tau2) {
  const int p = s.p;
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  s.info.setZero();
  s.score.setZero();
  for (std::size_t u = 0; u < s.T.size(); ++u) {
    const double w = tau2 / (1 + tau2 * s.T[u]);
    const double* A = &s.A[u * pp];
    const double* a = &s.a[u * p];
    const double* c = &s.c[u * p];
    for (int k = 0; k < p; ++k) {
      for (int l = 0; l < p; ++l) s.info(k, l) += A[k * p + l] - w * a[k] * a[l];
      s.score(k) += c[k] - w * a[k] * s.b[u];
    }
  }
  MatrixXd bread;
  double condition = 0;
  if (!invert_information(s.info, bread, condition)) return kNaN;
  const VectorXd beta = bread * s.score;
  double q = 0;
  for (std::size_t u = 0; u < s.T.size(); ++u) {
    double S = s.b[u];
    for (int k = 0; k < p; ++k) S -= s.a[u * p + k] * beta(k);
    q += S * S / ((tau2 * s.T[u] + 1) * s.T[u]);
  }
  return q;
}

// Safeguarded regula falsi for Q(tau2) = units - p; without the unit sums it
// refits into `fit`.
double estimate_tau2(const ImageRows& rows, const Units& units, const MatrixXd& X,
                     DesignFit& fit) {
  const double df = static_cast<double>(units.size()) - static_cast<double>(X.cols());
  if (df < 1) return 0;
  UnitSums sums = unit_sums(rows, units, X);
  auto Q = [&](double t) {
    return sums.usable ? summed_q(sums, t) : design_q(rows, units, X, t, fit);
  };
  const double q0 = Q(0);
  if (!std::isfinite(q0) || df >= q0) return 0;
  double t = 1e-4;
  double value = Q(t);
  for (int evaluations = 1; value > df && evaluations < 18; ++evaluations) {
    t *= 4;
    value = Q(t);
  }
  auto gap = [&](double x) { return Q(x) - df; };
  double lo = 0, hi = t;
  double f_lo = q0 - df, f_hi = value - df;
  auto keep_sign = [&](double x, double f) {
    if ((f > 0) == (f_lo > 0)) {
      lo = x;
      f_lo = f;
    } else {
      hi = x;
      f_hi = f;
    }
  };
  for (int i = 0; i < 300; ++i) {
    if (hi - lo <= std::max(hi, 1.0) * 1e-12) return (lo + hi) / 2;
    double x = hi - (hi - lo) * f_hi / (f_hi - f_lo);
    if (!(x > lo && x < hi)) x = (lo + hi) / 2;
    const double f = gap(x);
    if (f == 0) return x;
    keep_sign(x, f);
    if (i % 3 == 2) {
      const double m = (lo + hi) / 2;
      keep_sign(m, gap(m));
    }
  }
  return (lo + hi) / 2;
}

// The level up to which a quantity of the fit that lies in [0, 1] (an
// eigenvalue of I - H_u, a contrast's share of its model variance) is zero up
// to rounding. Forming I - M_u B M_u' and its eigenproblem round at a few eps
// per term, 16 (r + p) eps for r rows; and B carries the rounding of the
// inverse, about eps times the condition number of the equilibrated
// information, which H_u inherits: 2 eps cond. A computed zero stays below
// a thirtieth of this from well-conditioned designs to condition numbers of
// 1e13, where true eigenvalues of 0.06 still lie above it.
double rounding_zero(const DesignFit& F, Eigen::Index r) {
  const double p = static_cast<double>(F.bread.cols());
  return std::numeric_limits<double>::epsilon() *
         (16 * (static_cast<double>(r) + p) + 2 * F.condition);
}

// Per unit: A_u = (I - H_u)^(+1/2), the symmetric square root of the
// Moore-Penrose inverse of I - H_u (H_u = M_u B M_u'), the whitened residual
// e_u, and the unit's null directions N_u: the orthonormal eigenvectors whose
// eigenvalue is zero up to rounding. Such a direction is one that the unit
// alone carries (a group or a covariate present in that unit only: leverage
// one); it contributes nothing to A_u, instead of an inverse root of rounding
// whose squares would swamp the degrees-of-freedom sums. N_u has no column
// for a unit without one.
void design_cr2_adjust(const DesignFit& F, std::vector<MatrixXd>& adjust,
                       std::vector<VectorXd>& resid, std::vector<MatrixXd>& null) {
  const std::size_t n_units = F.whitened_x.size();
  adjust.resize(n_units);
  resid.resize(n_units);
  null.resize(n_units);
  for (std::size_t u = 0; u < n_units; ++u) {
    const MatrixXd& M = F.whitened_x[u];
    MatrixXd S = -(M * F.bread * M.transpose());
    S.diagonal().array() += 1;
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(S);
    const double zero = rounding_zero(F, M.rows());
    VectorXd scale = es.eigenvalues();
    Eigen::Index zeros = 0;  // eigenvalues come in increasing order
    for (Eigen::Index k = 0; k < scale.size(); ++k) {
      if (scale(k) > zero) {
        scale(k) = 1 / std::sqrt(scale(k));
      } else {
        scale(k) = 0;
        ++zeros;
      }
    }
    adjust[u] = es.eigenvectors() * scale.asDiagonal() * es.eigenvectors().transpose();
    null[u] = es.eigenvectors().leftCols(zeros);
    resid[u] = F.whitened_y[u] - M * F.beta;
  }
}

// The whitened residuals vanish beside the data (a perfect fit).
bool has_no_variation(const DesignFit& F, const std::vector<VectorXd>& resid, int n_rows) {
  double a = 0, b = 0;
  for (std::size_t u = 0; u < resid.size(); ++u) {
    a += resid[u].squaredNorm();
    b += F.whitened_y[u].squaredNorm();
  }
  const double scale = n_rows * 1.4210854715202004e-14;  // n_rows * 2^-46
  return a <= scale * scale * b;
}

// What every test of a design needs: the units, the fit at the tau2 used and
// the CR2 adjustment, or the reason of the refusal that stops it.
struct Fitted {
  Units units;
  MatrixXd X;
  double tau2 = 0;
  DesignFit fit;
  std::vector<MatrixXd> adjust;
  std::vector<VectorXd> resid;
  std::vector<MatrixXd> null;  // null directions of I - H_u per unit
  Eigen::Index largest_unit = 0;
  const char* reason = nullptr;
};

Fitted fit_design(const ImageRows& rows, const std::vector<int>& unit,
                  const std::vector<double>& design, int p, double tau2) {
  Fitted f;
  f.X = scaled_design(rows, design, p);
  f.units = build_units(unit);
  if (static_cast<long>(f.units.size()) <= p) {
    f.reason = "too_few_units";
    return f;
  }
  f.tau2 = tau2 < 0 ? estimate_tau2(rows, f.units, f.X, f.fit) : tau2;
  design_fit(rows, f.units, f.X, f.tau2, f.fit);
  if (f.fit.singular) {
    f.reason = "singular_covariance";
  } else if (!f.fit.ok) {
    f.reason = "design_not_full_rank";
  } else {
    design_cr2_adjust(f.fit, f.adjust, f.resid, f.null);
    for (const std::vector<int>& idx : f.units)
      f.largest_unit = std::max(f.largest_unit, static_cast<Eigen::Index>(idx.size()));
    if (has_no_variation(f.fit, f.resid, static_cast<int>(rows.O.size())))
      f.reason = "no_variation";
  }
  return f;
}

// Backstop for callers other than the R bindings, which check first: a short
// vector or a bad code would be read or written out of bounds.
void check_design_inputs(const char* where, const ImageRows& rows, const std::vector<int>& unit,
                         const std::vector<double>& design, int p,
                         const std::vector<double>& contrasts, int n_contrasts) {
  const std::size_t J = rows.O.size();
  const std::string at(where);
  if (rows.E.size() != J || rows.n.size() != J || rows.v.size() != J)
    throw std::invalid_argument(at + ": image row columns differ in length");
  // A design without columns has nothing to fit; the rank check of an empty
  // information matrix would read past it.
  if (p < 1) throw std::invalid_argument(at + ": the design needs at least one column");
  if (unit.size() != J) throw std::invalid_argument(at + ": one unit code per row");
  for (int code : unit)
    if (code < 0) throw std::invalid_argument(at + ": negative unit code");
  const std::size_t width = static_cast<std::size_t>(p);
  if (design.size() < J * width) throw std::invalid_argument(at + ": design too short");
  if (n_contrasts > 0 && contrasts.size() < static_cast<std::size_t>(n_contrasts) * width)
    throw std::invalid_argument(at + ": contrasts too short");
}

}  // namespace

double design_tau2(const ImageRows& rows, const Units& units, const Eigen::MatrixXd& X) {
  DesignFit fit;
  return estimate_tau2(rows, units, X, fit);
}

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
  const MatrixXd& B = fit.bread;
  const std::size_t n_fit_units = f.units.size();

  double phi = 1;
  if (pooled_k >= 1 && !hartung_knapp) {
    // A_u M_u, shared by the pooled ratio's coefficients.
    std::vector<MatrixXd> AM(n_fit_units);
    for (std::size_t u = 0; u < n_fit_units; ++u) AM[u] = f.adjust[u] * fit.whitened_x[u];
    double num = 0, den = 0;
    for (int k = 0; k < std::min(pooled_k, p); ++k) {
      double users = 0, robust = 0;
      for (std::size_t u = 0; u < n_fit_units; ++u) {
        bool used = false;
        for (int i : f.units[u]) used = used || !(design[static_cast<std::size_t>(i) * p + k] == 0);
        users += used;
        const double P = (AM[u] * B.col(k)).dot(f.resid[u]);
        robust += P * P;
      }
      num += users * robust / B(k, k);
      den += users;
    }
    phi = num / den;
  }

  const double D = static_cast<double>(n_fit_units) - p;
  double q_hk = kNaN;
  bool have_q = false;
  VectorXd c(p), Mc, w, qv(p);
  MatrixXd G(p, p);
  for (int j = 0; j < n_contrasts; ++j) {
    DesignResult& res = out[j];
    const Eigen::Map<const VectorXd> L(contrasts.data() + static_cast<std::size_t>(j) * p, p);
    c.noalias() = B * L;
    res.influence.assign(static_cast<std::size_t>(n_units), 0.0);
    double V = 0, T1 = 0, T2 = 0, T3 = 0, T4 = 0, lost = 0;
    G.setZero();
    for (std::size_t u = 0; u < n_fit_units; ++u) {
      // A_u (M_u c), in this order: the rounding of w is part of the result.
      Mc.noalias() = fit.whitened_x[u] * c;
      if (f.null[u].cols() > 0) lost += (f.null[u].transpose() * Mc).squaredNorm();
      w.noalias() = f.adjust[u] * Mc;
      const double g = w.dot(f.resid[u]);
      res.influence[unit[f.units[u][0]]] = g;
      V += g * g;
      qv.noalias() = fit.whitened_x[u].transpose() * w;
      const double h = w.squaredNorm();
      const double k = qv.dot(B * qv);
      T1 += h;
      T2 += h * h;
      T3 += h * k;
      T4 += k;
      G.noalias() += qv * qv.transpose();
    }
    const MatrixXd BG = B * G;
    const double m = (BG.array() * BG.transpose().array()).sum();
    double df = (T1 - T4) * (T1 - T4) / (T2 - 2 * T3 + m);
    res.ok = true;
    res.tau2 = f.tau2;
    res.theta.assign(fit.beta.data(), fit.beta.data() + p);
    res.estimate = L.dot(fit.beta);
    // The working-model mean of the CR2 variance is L'BL less what the null
    // directions take. When they take all of it, units of leverage one alone
    // carry the contrast: its CR2 variance, influence and degrees of freedom
    // are rounding, and only the Hartung-Knapp floor gives it a variance.
    const double model = L.dot(c);
    const bool uninformed =
        lost > 0 && model - lost <= rounding_zero(fit, f.largest_unit) * model;
    if (uninformed) {
      V = 0;
      std::fill(res.influence.begin(), res.influence.end(), 0.0);
    }
    double var = V;
    if (hartung_knapp) {
      if (!have_q) {
        q_hk = fitted_q(rows, f.units, f.X, f.tau2, fit);
        have_q = true;
      }
      df = D;
      const double floor = std::fmax(q_hk / D, 1.0) * model;
      if (floor > var) var = floor;
    } else if (pooled_k > 0) {
      var = uninformed ? 0 : model * phi;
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

JointDesignResult design_joint_test(const ImageRows& rows, const std::vector<int>& unit,
                                    const std::vector<double>& design, int p,
                                    const std::vector<double>& contrasts, int q, double tau2,
                                    bool hartung_knapp) {
  if (q < 1) throw std::invalid_argument("design_joint_test: at least one contrast is needed");
  check_design_inputs("design_joint_test", rows, unit, design, p, contrasts, q);
  JointDesignResult res;
  res.df1 = q;
  const Fitted f = fit_design(rows, unit, design, p, tau2);
  if (f.reason) {
    res.reason = f.reason;
    return res;
  }
  const DesignFit& fit = f.fit;
  const MatrixXd& B = fit.bread;
  const std::size_t U = f.units.size();
  const RowMajorMap C(contrasts.data(), q, p);
  const VectorXd theta = C * fit.beta;
  const MatrixXd CB = C * B;
  const MatrixXd Omega = CB * C.transpose();
  res.tau2 = f.tau2;

  std::vector<MatrixXd> Gu(U), Ru(U);
  MatrixXd VR = MatrixXd::Zero(q, q);
  for (std::size_t u = 0; u < U; ++u) {
    Gu[u] = (CB * fit.whitened_x[u].transpose()) * f.adjust[u];
    Ru[u] = Gu[u] * fit.whitened_x[u];
    const VectorXd g = Gu[u] * f.resid[u];
    VR.noalias() += g * g.transpose();
  }
  const Eigen::LDLT<MatrixXd> ldlt(VR);
  bool definite = ldlt.info() == Eigen::Success;
  const VectorXd pivots = ldlt.vectorD();
  for (Eigen::Index k = 0; definite && k < pivots.size(); ++k) definite = pivots(k) > 0;
  if (!definite) {
    res.reason = "singular_covariance";
    return res;
  }
  bool any_null = false;
  for (std::size_t u = 0; u < U; ++u) any_null = any_null || f.null[u].cols() > 0;

  // Any root K with K'K = Omega^-1 gives the same HTZ traces; the one of the
  // equilibrated S Omega S, K = (S Omega S)^(-1/2) S, keeps the eigenproblem
  // and its definiteness check free of the contrasts' scales (a contrast on
  // the coefficient of a column in large units is tiny).
  VectorXd scale;
  MatrixXd root;
  bool definite_omega = false;
  if (!hartung_knapp || any_null) {
    definite_omega = equilibrate(Omega, scale);
    if (definite_omega) {
      const Eigen::SelfAdjointEigenSolver<MatrixXd> es(scale.asDiagonal() * Omega *
                                                       scale.asDiagonal());
      const VectorXd lambda = es.eigenvalues();
      for (Eigen::Index k = 0; k < lambda.size(); ++k)
        definite_omega = definite_omega && lambda(k) > 0;
      root = es.eigenvectors() * lambda.cwiseSqrt().cwiseInverse().asDiagonal() *
             es.eigenvectors().transpose() * scale.asDiagonal();
    }
  }
  // The working-model mean of V_R is Omega less what the units' null
  // directions take, Omega - sum_u Y_u Y_u' with Y_u = C B M_u' N_u; in the
  // frame of K it is I - sum_u (K Y_u)(K Y_u)', whose eigenvalues in [0, 1]
  // are the shares of the contrast directions that the CR2 variance sees. A
  // direction that units of leverage one alone carry has no share: V_R is
  // singular there, whatever rounding its factorisation kept. HTZ
  // standardises by that mean, so its root takes the shares in.
  if (any_null && definite_omega) {
    MatrixXd kept = MatrixXd::Identity(q, q);
    for (std::size_t u = 0; u < U; ++u) {
      if (f.null[u].cols() == 0) continue;
      const MatrixXd Y = root * ((CB * fit.whitened_x[u].transpose()) * f.null[u]);
      kept.noalias() -= Y * Y.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(kept);
    const VectorXd share = es.eigenvalues();
    if (!(share(0) > rounding_zero(fit, f.largest_unit))) {
      res.reason = "singular_covariance";
      return res;
    }
    root = es.eigenvectors() * share.cwiseSqrt().cwiseInverse().asDiagonal() *
           es.eigenvectors().transpose() * root;
  }
  const double W = theta.dot(ldlt.solve(theta));

  if (!hartung_knapp) {
    if (!definite_omega) {
      res.reason = "design_not_full_rank";
      return res;
    }
    // S = sum over unit pairs of (tr C_uv)^2 + tr(C_uv C_uv), gathered in
    // O(U (qp)^2): the u != v terms -T_u B T_v' come out of two sums over v.
    const Eigen::Index qp = static_cast<Eigen::Index>(q) * p;
    std::vector<MatrixXd> Wu(U), Tu(U);
    // M1 and M2 are summed apart and added once: the order of these sums is
    // part of the result's bits.
    MatrixXd M1 = MatrixXd::Zero(qp, qp), M2 = MatrixXd::Zero(qp, qp);
    for (std::size_t u = 0; u < U; ++u) {
      Wu[u] = root * Gu[u];
      Tu[u] = root * Ru[u];
      const MatrixXd& T = Tu[u];
      for (int s = 0; s < q; ++s)
        for (int k = 0; k < p; ++k)
          for (int t = 0; t < q; ++t)
            for (int l = 0; l < p; ++l) {
              M1(s * p + k, t * p + l) += T(s, k) * T(t, l);
              M2(s * p + k, t * p + l) += T(t, k) * T(s, l);
            }
    }
    const MatrixXd M12 = M1 + M2;
    auto trace_square = [](const MatrixXd& A) { return (A.array() * A.transpose().array()).sum(); };
    double S = 0;
    VectorXd y(qp);
    for (std::size_t u = 0; u < U; ++u) {
      const MatrixXd TB = Tu[u] * B;
      const MatrixXd Z = TB * Tu[u].transpose();
      const MatrixXd Du = Wu[u] * Wu[u].transpose() - Z;
      for (int s = 0; s < q; ++s)
        for (int k = 0; k < p; ++k) y(s * p + k) = TB(s, k);
      const double trD = Du.trace(), trZ = Z.trace();
      S += y.dot(M12 * y) + trD * trD + trace_square(Du) - trZ * trZ - trace_square(Z);
    }
    const double eta = q * (q + 1.0) / S;
    if (std::isinf(eta)) {
      res.reason = "too_few_df";
      res.p = kNaN;
      return res;
    }
    res.wald = W;
    res.df2 = eta - q + 1;
    res.statistic = res.df2 / (eta * q) * W;
  } else {
    res.df2 = static_cast<double>(U) - p;
    double phi = fitted_q(rows, f.units, f.X, f.tau2, fit) / res.df2;
    phi = std::isnan(phi) ? 1 : std::max(phi, 1.0);
    const MatrixXd scaled = phi * Omega;
    const double WM = theta.dot(Eigen::LDLT<MatrixXd>(scaled).solve(theta));
    res.wald = (std::isnan(WM) || WM < W) ? WM : W;
    res.statistic = res.wald / q;
  }
  if (!(res.df2 > 0)) {
    res.reason = "too_few_df";
    res.p = kNaN;
    return res;
  }
  res.p = pf_upper(res.statistic, res.df1, res.df2);
  res.ok = true;
  return res;
}

}  // namespace raravuzi
