// Design tests: the GLS fit of the image rows on a design with a between-unit
// variance, its Paule-Mandel type tau2 estimate, and contrast tests with the
// CR2 variance of the model whitened unit by unit (Bell-McCaffrey df for one
// contrast, the HTZ F approximation for several). Eigen runs on the calling
// thread: the package builds without OpenMP, so the pair-test workers get
// results independent of their number.
#include "design_tests.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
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

// The fit of one tau2. Every number the tests report comes from an
// orthonormal basis Q of the column space of the whitened design, never from
// its information matrix: a column shifted far from zero (a covariate beside
// an intercept, or in a coding whose span holds the constant) makes that
// matrix as ill-conditioned as the square of the shift, while Q, the hat
// blocks Q_u Q_u' and the fitted values do not depend on how the columns
// span the space. Rows are stacked unit by unit.
struct DesignFit {
  bool ok = false;
  // A unit covariance that did not factorise into a finite positive
  // Cholesky diagonal (v <= 0 at tau2 = 0, NaN): nothing of the fit holds.
  bool singular = false;
  int p = 0;
  std::vector<Eigen::Index> offset;  // first stacked row of each unit
  std::vector<MatrixXd> factor;      // Cholesky factor L_u of each unit's covariance
  MatrixXd whitened_x;               // L_u^-1 X_u, stacked
  VectorXd whitened_y;               // L_u^-1 (O - E)_u, stacked
  // whitened_x S P = Q R: S scales the columns by powers of two, P pivots.
  Eigen::ColPivHouseholderQR<MatrixXd> qr;
  VectorXd scale;
  MatrixXd basis;  // Q
  VectorXd coords; // Q' z: the fitted values in the basis
  VectorXd resid;  // z - Q Q' z
  VectorXd beta;   // design coordinates
};

// A column is taken as lying in the span of the others when the part of it
// that they leave is at most this share of its length (the sine of its angle
// to their span). The data carry their rounding into the span: a share s
// moves every result by about eps / s, 2e-7 at this share, while exactly
// dependent columns leave eps times a small multiple of the row count. A
// covariate shifted by 1e8 of its spread leaves about 1e-8 and is fitted.
constexpr double kRankShare = 1e-9;

// Pivoted Householder QR of A with its columns brought to lengths in
// [1/2, 1) by powers of two (rounding nothing), so that the rank does not
// depend on the units of a column. False when a column is zero or not
// finite, or when a pivot is at most kRankShare of its column's length: A
// has full column rank only if it is true.
bool column_basis(const MatrixXd& A, VectorXd& scale, Eigen::ColPivHouseholderQR<MatrixXd>& qr) {
  const Eigen::Index p = A.cols();
  if (A.rows() < p) return false;
  scale.resize(p);
  VectorXd length(p);
  for (Eigen::Index j = 0; j < p; ++j) {
    const double norm = A.col(j).stableNorm();
    if (!(norm > 0) || !std::isfinite(norm)) return false;
    int e = 0;
    length(j) = std::frexp(norm, &e);  // norm = m 2^e, m in [1/2, 1)
    scale(j) = std::ldexp(1.0, -e);
  }
  qr.compute(A * scale.asDiagonal());
  const auto& pivots = qr.colsPermutation().indices();
  for (Eigen::Index k = 0; k < p; ++k)
    if (!(std::fabs(qr.matrixQR()(k, k)) > kRankShare * length(pivots(k)))) return false;
  return true;
}

// Adds x x' to R'R by Givens rotations, R upper triangular: its quadratic
// forms |R t|^2 are then sums of squares, which stay accurate when they are
// far below the terms they sum (a unit that carries a direction alone).
template <class Matrix>
void add_row(Matrix& R, VectorXd x) {
  const Eigen::Index n = R.rows();
  for (Eigen::Index k = 0; k < n; ++k) {
    if (x(k) == 0) continue;
    const double r = std::hypot(R(k, k), x(k));
    const double c = R(k, k) / r, s = x(k) / r;
    R(k, k) = r;
    for (Eigen::Index j = k + 1; j < n; ++j) {
      const double a = R(k, j), b = x(j);
      R(k, j) = c * a + s * b;
      x(j) = c * b - s * a;
    }
  }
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

// Refits into `fit`, reusing its storage.
void design_fit(const ImageRows& rows, const Units& units, const MatrixXd& X, double tau2,
                DesignFit& fit) {
  const int p = static_cast<int>(X.cols());
  const std::size_t n_units = units.size();
  const Eigen::Index J = X.rows();
  fit.ok = false;
  fit.singular = false;
  fit.p = p;
  fit.factor.resize(n_units);
  fit.offset.resize(n_units + 1);
  fit.whitened_x.resize(J, p);
  fit.whitened_y.resize(J);
  Eigen::Index off = 0;
  for (std::size_t u = 0; u < n_units; ++u) {
    const std::vector<int>& idx = units[u];
    const int r = static_cast<int>(idx.size());
    fit.offset[u] = off;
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
    for (int k = 0; k < r; ++k) {
      fit.whitened_x.row(off + k) = X.row(idx[k]);
      fit.whitened_y(off + k) = rows.O[idx[k]] - rows.E[idx[k]];
    }
    const auto lower = L.triangularView<Eigen::Lower>();
    auto M = fit.whitened_x.middleRows(off, r);
    auto z = fit.whitened_y.segment(off, r);
    lower.solveInPlace(M);
    lower.solveInPlace(z);
    off += r;
  }
  fit.offset[n_units] = off;
  if (!column_basis(fit.whitened_x, fit.scale, fit.qr)) return;
  fit.basis = fit.qr.householderQ() * MatrixXd::Identity(J, p);
  fit.coords.noalias() = fit.basis.transpose() * fit.whitened_y;
  fit.resid = fit.whitened_y;
  fit.resid.noalias() -= fit.basis * fit.coords;
  const VectorXd b =
      fit.qr.matrixQR().topLeftCorner(p, p).triangularView<Eigen::Upper>().solve(fit.coords);
  fit.beta = fit.scale.asDiagonal() * (fit.qr.colsPermutation() * b);
  fit.ok = true;
}

// The unit's rows of the basis.
Eigen::Block<const MatrixXd> unit_basis(const DesignFit& F, std::size_t u) {
  return F.basis.middleRows(F.offset[u], F.offset[u + 1] - F.offset[u]);
}

// The unit's whitened residuals.
Eigen::VectorBlock<const VectorXd> unit_resid(const DesignFit& F, std::size_t u) {
  return F.resid.segment(F.offset[u], F.offset[u + 1] - F.offset[u]);
}

// A contrast L of the design coefficients as a vector a of the basis:
// L'beta = a'Q'z and L'(M'M)^-1 L = |a|^2, a = R^-T P' S L.
VectorXd to_basis(const DesignFit& F, const double* L) {
  const Eigen::Map<const VectorXd> l(L, F.p);
  VectorXd a = F.qr.colsPermutation().transpose() * (F.scale.asDiagonal() * l);
  F.qr.matrixQR().topLeftCorner(F.p, F.p).triangularView<Eigen::Upper>().transpose().solveInPlace(a);
  return a;
}

// Q of a fit made at tau2: the units' score residuals over their model
// variances T_u (1 + tau2 T_u). The residuals O - E - X beta are taken as
// L_u e_u, so that no coefficient of a shifted column enters them.
double fitted_q(const ImageRows& rows, const Units& units, double tau2, const DesignFit& fit) {
  if (!fit.ok) return kNaN;
  double q = 0;
  VectorXd r;
  for (std::size_t u = 0; u < units.size(); ++u) {
    const std::vector<int>& idx = units[u];
    const Eigen::Index len = static_cast<Eigen::Index>(idx.size());
    r.noalias() = fit.factor[u].triangularView<Eigen::Lower>() * unit_resid(fit, u);
    double S = 0, T = 0;
    for (Eigen::Index k = 0; k < len; ++k) {
      const int i = idx[k];
      S += r(k) * rows.n[i] / rows.v[i];
      T += rows.n[i] * rows.n[i] / rows.v[i];
    }
    q += S * S / ((tau2 * T + 1) * T);
  }
  return q;
}

// Q(tau2) of the search, without a refit's Cholesky factors. Q depends on
// the fit only through its residuals, so any whitening F_u with
// F_u'F_u = V_u^-1 serves: with d = v^-1/2, T = sum n^2/v and the unit vector
// u = d n / sqrt(T), F_u = (I - a u u') diag(d) with (1 - a)^2 = 1/(1 + tau2 T)
// costs O(r p) per unit. The unit's term S_u^2 / ((tau2 T + 1) T) is then
// (u'e_u)^2, e_u the whitened residual: a square, nothing to cancel.
struct SearchQ {
  MatrixXd base;  // diag(d) [X y], stacked unit by unit: the whitening at 0
  VectorXd u;     // per row, stacked
  std::vector<double> T;
  std::vector<Eigen::Index> offset;
  MatrixXd M;
  Eigen::RowVectorXd dots;
  VectorXd z, y;
  Eigen::HouseholderQR<MatrixXd> qr;
};

void search_q_setup(const ImageRows& rows, const Units& units, const MatrixXd& X, SearchQ& s) {
  const Eigen::Index J = X.rows(), p = X.cols();
  s.base.resize(J, p + 1);
  s.u.resize(J);
  s.T.assign(units.size(), 0.0);
  s.offset.assign(units.size() + 1, 0);
  Eigen::Index off = 0;
  for (std::size_t g = 0; g < units.size(); ++g) {
    s.offset[g] = off;
    for (int i : units[g]) {
      const double d = 1 / std::sqrt(rows.v[i]);
      s.base.row(off).head(p) = d * X.row(i);
      s.base(off, p) = d * (rows.O[i] - rows.E[i]);
      s.u(off) = rows.n[i] * d;
      s.T[g] += rows.n[i] * rows.n[i] / rows.v[i];
      ++off;
    }
    s.u.segment(s.offset[g], off - s.offset[g]) /= std::sqrt(s.T[g]);
  }
  s.offset[units.size()] = off;
  s.M.resize(J, p);
  s.z.resize(J);
}

double search_q(const Units& units, Eigen::Index p, double tau2, SearchQ& s) {
  for (std::size_t g = 0; g < units.size(); ++g) {
    const Eigen::Index off = s.offset[g], r = s.offset[g + 1] - off;
    const double tT = tau2 * s.T[g], root = std::sqrt(1 + tT);
    const double a = tT / ((root + 1) * root);  // 1 - 1/root without cancellation
    const auto u = s.u.segment(off, r);
    const auto base = s.base.middleRows(off, r);
    s.dots.noalias() = a * (u.transpose() * base);
    s.M.middleRows(off, r) = base.leftCols(p);
    s.M.middleRows(off, r).noalias() -= u * s.dots.head(p);
    s.z.segment(off, r) = base.col(p) - s.dots(p) * u;
  }
  s.qr.compute(s.M);
  s.y.noalias() = s.qr.householderQ().adjoint() * s.z;
  s.y.head(p).setZero();
  s.z.noalias() = s.qr.householderQ() * s.y;  // the whitened residual
  double q = 0;
  for (std::size_t g = 0; g < units.size(); ++g) {
    const Eigen::Index off = s.offset[g], r = s.offset[g + 1] - off;
    const double ue = s.u.segment(off, r).dot(s.z.segment(off, r));
    q += s.T[g] > 0 ? ue * ue : kNaN;
  }
  return q;
}

// Safeguarded regula falsi for Q(tau2) = units - p. The rank is decided
// once, by the fit at tau2 = 0; the trial values only project onto the
// column space.
double estimate_tau2(const ImageRows& rows, const Units& units, const MatrixXd& X,
                     DesignFit& fit) {
  const double df = static_cast<double>(units.size()) - static_cast<double>(X.cols());
  if (df < 1) return 0;
  design_fit(rows, units, X, 0, fit);
  const double q0 = fitted_q(rows, units, 0, fit);
  if (!std::isfinite(q0) || df >= q0) return 0;
  SearchQ work;
  search_q_setup(rows, units, X, work);
  auto Q = [&](double t) { return search_q(units, X.cols(), t, work); };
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
// to rounding. H_u = Q_u Q_u' comes from an orthonormal Q, so forming
// I - H_u and its eigenproblem round at a few eps per term whatever the
// design's conditioning: 16 (r + p) eps for r rows.
double rounding_zero(int p, Eigen::Index r) {
  return std::numeric_limits<double>::epsilon() * 16 * (static_cast<double>(r) + p);
}

// The CR2 adjustment of each unit, from the eigenvectors V and eigenvalues
// of I - H_u: A_u = (I - H_u)^(+1/2), the symmetric root of the
// Moore-Penrose inverse; `kept` the eigenvectors of eigenvalues above
// rounding, the others null. A null direction is one that the unit
// alone carries (a group or a covariate present in that unit only: leverage
// one); it contributes nothing to A_u, instead of an inverse root of rounding.
// For w = A_u y, w'(I - H_u) w = |kept' y|^2: a sum of squares in place of
// |w|^2 - |Q_u' w|^2, which leaves rounding where a unit holds nearly all of
// a direction.
struct Adjustment {
  MatrixXd adjust, kept;
  bool has_null() const { return kept.cols() < kept.rows(); }
};

void design_cr2_adjust(const DesignFit& F, std::vector<Adjustment>& adjust) {
  const std::size_t n_units = F.factor.size();
  adjust.resize(n_units);
  for (std::size_t u = 0; u < n_units; ++u) {
    const auto Q = unit_basis(F, u);
    MatrixXd S = -(Q * Q.transpose());
    S.diagonal().array() += 1;
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(S);
    const double zero = rounding_zero(F.p, Q.rows());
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
    const MatrixXd& V = es.eigenvectors();
    adjust[u].adjust = V * scale.asDiagonal() * V.transpose();
    adjust[u].kept = V.rightCols(V.cols() - zeros);
  }
}

// The whitened residuals vanish beside the data (a perfect fit).
bool has_no_variation(const DesignFit& F, int n_rows) {
  const double scale = n_rows * 1.4210854715202004e-14;  // n_rows * 2^-46
  return F.resid.squaredNorm() <= scale * scale * F.whitened_y.squaredNorm();
}

// What every test of a design needs: the units, the fit at the tau2 used and
// the CR2 adjustment, or the reason of the refusal that stops it.
struct Fitted {
  Units units;
  MatrixXd X;
  double tau2 = 0;
  DesignFit fit;
  std::vector<Adjustment> adjust;
  bool any_null = false;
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
    design_cr2_adjust(f.fit, f.adjust);
    for (std::size_t u = 0; u < f.units.size(); ++u) {
      f.largest_unit = std::max(f.largest_unit, static_cast<Eigen::Index>(f.units[u].size()));
      f.any_null = f.any_null || f.adjust[u].has_null();
    }
    if (has_no_variation(f.fit, static_cast<int>(rows.O.size()))) f.reason = "no_variation";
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
  const std::size_t n_fit_units = f.units.size();

  // Scratch of the per-unit loops below.
  VectorXd y, w, t, kept_y, Rt;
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
        y.noalias() = unit_basis(fit, u) * a;
        w.noalias() = f.adjust[u].adjust * y;
        const double P = w.dot(unit_resid(fit, u));
        robust += P * P;
      }
      num += users * robust / a.squaredNorm();
      den += users;
    }
    phi = num / den;
  }

  const double D = static_cast<double>(n_fit_units) - p;
  const double zero = rounding_zero(p, f.largest_unit);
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
    // d_u = w_u'(I - H_u) w_u = |kept_u' Q_u a|^2 and the trace of its square
    // is sum_u d_u^2 + sum over unit pairs of (t_u't_v)^2, t_u = Q_u' w_u.
    // Each term is a sum of squares, so that nothing cancels where one unit
    // holds nearly all of its group's information.
    double V = 0, share = 0, own = 0, cross = 0;
    R.setZero();
    for (std::size_t u = 0; u < n_fit_units; ++u) {
      const auto Q = unit_basis(fit, u);
      y.noalias() = Q * a;
      w.noalias() = f.adjust[u].adjust * y;
      const double g = w.dot(unit_resid(fit, u));
      res.influence[unit[f.units[u][0]]] = g;
      V += g * g;
      t.noalias() = Q.transpose() * w;
      kept_y.noalias() = f.adjust[u].kept.transpose() * y;
      const double d = kept_y.squaredNorm();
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
    // the null directions take. When they take all of it, units of leverage
    // one alone carry the contrast: its CR2 variance, influence and degrees
    // of freedom are rounding, and only the Hartung-Knapp floor gives it a
    // variance.
    const double model = a.squaredNorm();
    const bool uninformed = f.any_null && share <= zero * model;
    if (uninformed) {
      V = 0;
      std::fill(res.influence.begin(), res.influence.end(), 0.0);
    }
    double var = V;
    if (hartung_knapp) {
      if (!have_q) {
        q_hk = fitted_q(rows, f.units, f.tau2, fit);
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
  const std::size_t U = f.units.size();
  res.tau2 = f.tau2;

  // Dependent contrasts leave a singular robust covariance whatever its
  // factorisation rounds to; their rank is decided on the contrasts
  // themselves, each row brought to unit scale.
  const RowMajorMap C(contrasts.data(), q, p);
  {
    VectorXd scale;
    Eigen::ColPivHouseholderQR<MatrixXd> qr;
    if (!column_basis(C.transpose(), scale, qr)) {
      res.reason = "singular_covariance";
      return res;
    }
  }
  // The contrasts in the basis, Gamma0 (q x p) with model covariance
  // Omega = Gamma0 Gamma0'. With Gamma0' = Q_c R_c, K = R_c^-T is a root of
  // Omega^-1 and K Gamma0 = Q_c': the standardised contrasts are the
  // orthonormal rows Gamma, found without forming Omega. Any such root gives
  // the same HTZ traces.
  MatrixXd Gamma;
  {
    MatrixXd G0t(p, q);
    for (int j = 0; j < q; ++j) G0t.col(j) = to_basis(fit, contrasts.data() + static_cast<std::size_t>(j) * p);
    VectorXd scale;
    Eigen::ColPivHouseholderQR<MatrixXd> qr;
    if (!column_basis(G0t, scale, qr)) {
      res.reason = "design_not_full_rank";
      return res;
    }
    Gamma = (qr.householderQ() * MatrixXd::Identity(p, q)).transpose();
  }
  const VectorXd theta = Gamma * fit.coords;  // K C beta

  // Per unit: W_u = Gamma Q_u' A_u and the part Z_u = Gamma Q_u' kept_u that
  // I - H_u keeps, so that C_uu = W_u (I - H_u) W_u' = Z_u Z_u'.
  std::vector<MatrixXd> Wu(U), Zu(U);
  MatrixXd VR = MatrixXd::Zero(q, q);
  for (std::size_t u = 0; u < U; ++u) {
    const MatrixXd GQ = Gamma * unit_basis(fit, u).transpose();
    Wu[u] = GQ * f.adjust[u].adjust;
    Zu[u] = GQ * f.adjust[u].kept;
    const VectorXd g = Wu[u] * unit_resid(fit, u);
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
  // The working-model mean of V_R is Omega less what the units' null
  // directions take; in the standardised frame it is sum_u Z_u Z_u', whose
  // eigenvalues in [0, 1] are the shares of the contrast directions that the
  // CR2 variance sees. A direction that units of leverage one alone carry has
  // no share: V_R is singular there, whatever rounding its factorisation
  // kept. HTZ standardises by that mean, so its root takes the shares in.
  MatrixXd K2;
  if (f.any_null) {
    MatrixXd kept = MatrixXd::Zero(q, q);
    for (std::size_t u = 0; u < U; ++u) kept.noalias() += Zu[u] * Zu[u].transpose();
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(kept);
    const VectorXd share = es.eigenvalues();
    if (!(share(0) > rounding_zero(p, f.largest_unit))) {
      res.reason = "singular_covariance";
      return res;
    }
    K2 = es.eigenvectors() * share.cwiseSqrt().cwiseInverse().asDiagonal() *
         es.eigenvectors().transpose();
  }
  const double W = theta.dot(ldlt.solve(theta));

  if (!hartung_knapp) {
    // S = sum over unit pairs of (tr C_uv)^2 + tr(C_uv C_uv): the pairs
    // u != v have C_uv = -Y_u Y_v' with Y_u = W_u Q_u, and their terms, a
    // quadratic form in vec(Y_v), are summed over v < u through a triangular
    // factor of sum_{v<u} vec(Y_v) vec(Y_v)' (rows F_i): what it adds stays
    // accurate where it is far below the terms of its sum.
    const Eigen::Index qp = static_cast<Eigen::Index>(q) * p;
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    RowMajor Rpre = RowMajor::Zero(qp, qp);
    auto pair_term = [](const MatrixXd& P) {
      const double tr = P.trace();
      return tr * tr + (P.array() * P.transpose().array()).sum();
    };
    double S = 0, cross = 0;
    RowMajor Y(q, p);
    MatrixXd P(q, q);
    for (std::size_t u = 0; u < U; ++u) {
      if (f.any_null) {
        Wu[u] = K2 * Wu[u];
        Zu[u] = K2 * Zu[u];
      }
      Y.noalias() = Wu[u] * unit_basis(fit, u);
      const MatrixXd Du = Zu[u] * Zu[u].transpose();
      const double trD = Du.trace();
      S += trD * trD + Du.squaredNorm();
      for (Eigen::Index i = 0; i < qp; ++i) {
        const Eigen::Map<const RowMajor> Fi(Rpre.row(i).data(), q, p);
        P.noalias() = Y * Fi.transpose();
        cross += pair_term(P);
      }
      add_row(Rpre, Eigen::Map<const VectorXd>(Y.data(), qp));
    }
    S += 2 * cross;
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
    double phi = fitted_q(rows, f.units, f.tau2, fit) / res.df2;
    phi = std::isnan(phi) ? 1 : std::max(phi, 1.0);
    // theta' (phi Omega)^-1 theta in the standardised frame.
    const double WM = theta.squaredNorm() / phi;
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
