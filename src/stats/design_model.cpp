// The design model: the GLS fit of the image rows on a design with a
// between-unit variance, in an orthonormal basis of the whitened design, and
// its Paule-Mandel type tau2 estimate. Eigen runs on the calling thread: the
// package builds without OpenMP, so the pair-test workers get results
// independent of their number.
#include "stats/design_model.h"

#include "shared/eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "shared/one_d_search.h"
#include "shared/dense_codes.h"

namespace raravuzi {
namespace design {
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

// Refits into `fit`, reusing its storage. Each unit is whitened by
// F_u = (I - a u u') diag(v^-1/2) with u the unit vector along n / sqrt(v) and
// 1 - a = (1 + tau2 T)^-1/2, T = sum n^2/v: F_u'F_u = V_u^-1 at O(r p) cost,
// where a Cholesky factor of V_u costs O(r^3). Any whitening gives the same
// fit, and the CR2 adjustment, a symmetric root, turns with it, so every
// number the tests report is the same.
void design_fit(const ImageRows& rows, const Units& units, const MatrixXd& X, double tau2,
                DesignFit& fit) {
  const int p = static_cast<int>(X.cols());
  const std::size_t n_units = units.size();
  const Eigen::Index J = X.rows();
  fit.ok = false;
  fit.singular = false;
  fit.p = p;
  fit.offset.resize(n_units + 1);
  fit.whitened_x.resize(J, p);
  fit.whitened_y.resize(J);
  fit.direction.resize(J);
  Eigen::RowVectorXd along(p + 1);
  Eigen::Index off = 0;
  for (std::size_t u = 0; u < n_units; ++u) {
    const std::vector<int>& idx = units[u];
    const Eigen::Index r = static_cast<Eigen::Index>(idx.size());
    fit.offset[u] = off;
    double T = 0;
    for (Eigen::Index k = 0; k < r; ++k) {
      const int i = idx[static_cast<std::size_t>(k)];
      const double d = 1 / std::sqrt(rows.v[i]);
      if (!(d > 0) || !std::isfinite(d)) {
        fit.singular = true;
        return;
      }
      fit.whitened_x.row(off + k) = d * X.row(i);
      fit.whitened_y(off + k) = d * (rows.O[i] - rows.E[i]);
      fit.direction(off + k) = d * rows.n[i];
      T += rows.n[i] * rows.n[i] / rows.v[i];
    }
    const double root = std::sqrt(1 + tau2 * T);
    if (!std::isfinite(T) || !(root >= 1) || !std::isfinite(root)) {
      fit.singular = true;
      return;
    }
    auto dir = fit.direction.segment(off, r);
    if (!(T > 0)) {  // no row with n != 0: V_u = diag(v)
      off += r;
      continue;
    }
    dir /= std::sqrt(T);
    auto M = fit.whitened_x.middleRows(off, r);
    auto z = fit.whitened_y.segment(off, r);
    // The part along u is scaled by 1 - a = 1/root, the rest kept.
    along.head(p).noalias() = dir.transpose() * M;
    along(p) = dir.dot(z);
    // In two steps: 1/root - 1 rounds to -1 once tau2 T is beyond 1/eps^2.
    M.noalias() -= dir * along.head(p);
    z -= along(p) * dir;
    along /= root;
    M.noalias() += dir * along.head(p);
    z += along(p) * dir;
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
// variances T_u (1 + tau2 T_u). With the whitening of design_fit the unit's
// term is (u'e_u)^2, e_u its whitened residual: a square, and no coefficient
// of a shifted column enters it.
double fitted_q(const Units& units, const DesignFit& fit) {
  if (!fit.ok) return kNaN;
  double q = 0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    const Eigen::Index off = fit.offset[u], r = fit.offset[u + 1] - off;
    const double ue = fit.direction.segment(off, r).dot(fit.resid.segment(off, r));
    q += ue * ue;
  }
  return q;
}

// Q(tau2) of the search, without a refit. Q depends on the fit only through
// its residuals, so any whitening F_u with F_u'F_u = V_u^-1 serves: with
// d = v^-1/2, T = sum n^2/v and the unit vector u = d n / sqrt(T),
// F_u = (I - a u u') diag(d), 1 - a = (1 + tau2 T)^-1/2. Split the rows
// diag(d) [X y] of a unit into their part orthogonal to u and their
// component s_u = u' diag(d) [X y] along it: tau2 only scales s_u by 1 - a.
// The orthogonal parts enter every fit only through the triangular factor of
// their QR, taken once, so a trial solves a least-squares problem of p + 1 +
// units rows, and the unit's term S_u^2 / ((tau2 T + 1) T) is the square of
// its row's residual: a square, nothing to cancel, and exact where 1 - a is
// far below rounding of 1.
namespace {

struct SearchQ {
  Eigen::Index p = 0;
  MatrixXd inside;  // the triangular factor of the orthogonal parts, (p + 1) x (p + 1)
  MatrixXd along;   // s_u, one row per unit
  std::vector<double> T;
  MatrixXd stacked;
  VectorXd y;
  Eigen::HouseholderQR<MatrixXd> qr;
};

void search_q_setup(const ImageRows& rows, const Units& units, const MatrixXd& X, SearchQ& s) {
  const Eigen::Index J = X.rows(), p = X.cols(), U = static_cast<Eigen::Index>(units.size());
  s.p = p;
  MatrixXd base(J, p + 1);
  VectorXd u(J);
  s.T.assign(units.size(), 0.0);
  s.along.resize(U, p + 1);
  Eigen::Index off = 0;
  for (Eigen::Index g = 0; g < U; ++g) {
    const Eigen::Index start = off;
    for (int i : units[static_cast<std::size_t>(g)]) {
      const double d = 1 / std::sqrt(rows.v[i]);
      base.row(off).head(p) = d * X.row(i);
      base(off, p) = d * (rows.O[i] - rows.E[i]);
      u(off) = rows.n[i] * d;
      s.T[static_cast<std::size_t>(g)] += rows.n[i] * rows.n[i] / rows.v[i];
      ++off;
    }
    const Eigen::Index r = off - start;
    auto ug = u.segment(start, r);
    ug /= std::sqrt(s.T[static_cast<std::size_t>(g)]);
    auto bg = base.middleRows(start, r);
    s.along.row(g).noalias() = ug.transpose() * bg;
    bg.noalias() -= ug * s.along.row(g);
  }
  const Eigen::HouseholderQR<MatrixXd> inside(base);
  const Eigen::Index k = std::min(J, p + 1);
  s.inside = MatrixXd::Zero(p + 1, p + 1);
  s.inside.topRows(k) = inside.matrixQR().topRows(k).triangularView<Eigen::Upper>();
  s.stacked.resize(p + 1 + U, p + 1);
}

double search_q(double tau2, SearchQ& s) {
  const Eigen::Index p = s.p, U = s.along.rows();
  s.stacked.topRows(p + 1) = s.inside;
  for (Eigen::Index g = 0; g < U; ++g) {
    const double T = s.T[static_cast<std::size_t>(g)];
    if (!(T > 0)) return kNaN;
    s.stacked.row(p + 1 + g) = s.along.row(g) / std::sqrt(1 + tau2 * T);
  }
  s.qr.compute(s.stacked.leftCols(p));
  s.y.noalias() = s.qr.householderQ().adjoint() * s.stacked.col(p);
  s.y.head(p).setZero();
  s.y = s.qr.householderQ() * s.y;  // the stacked residual
  return s.y.tail(U).squaredNorm();
}

}  // namespace

// Safeguarded regula falsi for Q(tau2) = units - p. The rank is decided
// once, by the fit at tau2 = 0; the trial values only project onto the
// column space. Infinity when Q is still above units - p at the largest
// finite tau2: the data put no bound on it.
double estimate_tau2(const ImageRows& rows, const Units& units, const MatrixXd& X,
                     DesignFit& fit) {
  const double df = static_cast<double>(units.size()) - static_cast<double>(X.cols());
  if (df < 1) return 0;
  design_fit(rows, units, X, 0, fit);
  const double q0 = fitted_q(units, fit);
  if (!std::isfinite(q0) || df >= q0) return 0;
  SearchQ work;
  search_q_setup(rows, units, X, work);
  auto gap = [&](double t) { return search_q(t, work) - df; };
  const GrownBracket b = grow_upper_end(gap, 1e-4, 4);
  if (!b.bounded) return std::numeric_limits<double>::infinity();
  return regula_falsi(gap, 0, b.upper, q0 - df, b.gap, 1e-12);
}

// Twice the unit roundoff: the bound below is first order in it.
constexpr double kRound = 0x1p-52;

// Whether the whitened residuals are no larger than the rounding they can
// carry when the rows fit the design exactly: that of O and E as rounded
// values (whitening shrinks a vector, |F_u x| <= |x / sqrt(v)|), and that
// of whitening and projecting, which a backward-stable least-squares solve
// keeps to a small multiple of eps (|z| + sum_k |M_k| |beta_k|), the multiple
// growing with p and, as rounding adds up, with the square root of the rows.
bool has_no_variation(const ImageRows& rows, const DesignFit& F) {
  const Eigen::Index J = F.whitened_x.rows(), p = F.whitened_x.cols();
  double data = 0;
  for (Eigen::Index i = 0; i < J; ++i) {
    const double a = std::fabs(rows.O[i]) + std::fabs(rows.E[i]);
    data += a * a / rows.v[i];
  }
  double fitted = F.whitened_y.norm();
  for (Eigen::Index k = 0; k < p; ++k) fitted += F.whitened_x.col(k).norm() * std::fabs(F.beta(k));
  const double growth = 4 * (static_cast<double>(p) + std::sqrt(static_cast<double>(J)));
  const double bound = kRound * (2 * std::sqrt(data) + growth * fitted);
  return std::isfinite(bound) && F.resid.norm() <= bound;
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

}  // namespace design

double design_tau2(const ImageRows& rows, const Units& units, const Eigen::MatrixXd& X) {
  design::DesignFit fit;
  return design::estimate_tau2(rows, units, X, fit);
}

}  // namespace raravuzi
