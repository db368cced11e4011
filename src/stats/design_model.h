// The design model shared by the contrast and joint tests: the GLS fit of
// the image rows on a design with a between-unit variance, in an orthonormal
// basis of the whitened design, its Paule-Mandel type tau2, and the CR2
// adjustment of every unit. Internal to the design tests.
#pragma once

#include "shared/eigen.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "stats/design_tests.h"

namespace raravuzi {
namespace design {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kTooFewUnits = "too_few_units";
// Q(tau2) stays above units - p up to the largest finite tau2: no estimate.
constexpr const char* kTau2Unbounded = "tau2_unbounded";

// Under the working model the CR2 variance of a contrast has the mean L'BL
// less the part that lies in units' directions of leverage one, which it
// cannot see (a group, a level or a covariate that one unit carries). A
// contrast, or a joint direction, whose variance it sees less than this
// share of rests mostly on such units: its robust variance and df describe
// the other units, and its p-value can be orders of magnitude too small.
// It is refused as the excess test refuses a group of one unit.
constexpr double kMinVisibleShare = 0.5;

Units build_units(const std::vector<int>& unit);

// X(i, k) = n_i * design[i p + k]: the model in the scale of O - E.
MatrixXd scaled_design(const ImageRows& rows, const std::vector<double>& design, int p);

// The fit of one tau2. Every number the tests report comes from an
// orthonormal basis Q of the column space of the whitened design, never from
// its information matrix: a column shifted far from zero (a covariate beside
// an intercept, or in a coding whose span holds the constant) makes that
// matrix as ill-conditioned as the square of the shift, while Q, the hat
// blocks Q_u Q_u' and the fitted values do not depend on how the columns
// span the space. Rows are stacked unit by unit.
struct DesignFit {
  bool ok = false;
  // A unit covariance that is not finite and positive definite (v <= 0,
  // NaN): nothing of the fit holds.
  bool singular = false;
  int p = 0;
  std::vector<Eigen::Index> offset;  // first stacked row of each unit
  MatrixXd whitened_x;               // F_u X_u, stacked, F_u'F_u = V_u^-1
  VectorXd whitened_y;               // F_u (O - E)_u, stacked
  VectorXd direction;                // per unit the unit vector along n / sqrt(v), stacked
  // whitened_x S P = Q R: S scales the columns by powers of two, P pivots.
  Eigen::ColPivHouseholderQR<MatrixXd> qr;
  VectorXd scale;
  MatrixXd basis;  // Q
  VectorXd coords; // Q' z: the fitted values in the basis
  VectorXd resid;  // z - Q Q' z
  VectorXd beta;   // design coordinates
};

// Pivoted Householder QR of A with its columns brought to lengths in
// [1/2, 1) by powers of two (rounding nothing), so that the rank does not
// depend on the units of a column. False when A is not of full column rank.
bool column_basis(const MatrixXd& A, VectorXd& scale, Eigen::ColPivHouseholderQR<MatrixXd>& qr);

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

void design_fit(const ImageRows& rows, const Units& units, const MatrixXd& X, double tau2,
                DesignFit& fit);

// The unit's rows of the basis.
Eigen::Block<const MatrixXd> unit_basis(const DesignFit& F, std::size_t u);

// The unit's whitened residuals.
Eigen::VectorBlock<const VectorXd> unit_resid(const DesignFit& F, std::size_t u);

// A contrast L of the design coefficients as a vector a of the basis:
// L'beta = a'Q'z and L'(M'M)^-1 L = |a|^2, a = R^-T P' S L.
VectorXd to_basis(const DesignFit& F, const double* L);

// Q of a fit made at tau2: the units' score residuals over their model
// variances T_u (1 + tau2 T_u).
double fitted_q(const Units& units, const DesignFit& fit);

// Paule-Mandel type tau2: the root of Q(tau2) = units - p, 0 where Q(0) is at
// or below it, infinity where Q stays above it at the largest finite tau2.
double estimate_tau2(const ImageRows& rows, const Units& units, const MatrixXd& X, DesignFit& fit);

// The level up to which a quantity of the fit that lies in [0, 1] (an
// eigenvalue of I - H_u, a contrast's share of its model variance) is zero up
// to rounding. H_u = Q_u Q_u' comes from an orthonormal Q, so forming
// I - H_u and its eigenproblem round at a few eps per term whatever the
// design's conditioning: 16 (r + p) eps for r rows.
inline double rounding_zero(int p, Eigen::Index r) {
  return std::numeric_limits<double>::epsilon() * 16 * (static_cast<double>(r) + p);
}

// The CR2 adjustment of each unit, A_u = (I - H_u)^(+1/2), the symmetric root
// of the Moore-Penrose inverse, kept in the frame of the unit's r x p block
// Q_u: with I_p - Q_u'Q_u = V diag(mu) V', I - H_u has the eigenvalues mu in
// the span of Q_u's columns and exactly 1 outside it, so that
// Q_u'A_u = V diag(root) V' Q_u' with root = mu^-1/2, and everything a test
// needs of A_u costs O(p^2) per unit once this O(r p^2) step is done. An
// eigenvalue at rounding is a null direction, one that the unit alone
// carries (a group or a covariate present in that unit only: leverage one);
// it gets root 0, contributing nothing, instead of an inverse root of
// rounding. For y = Q_u a the working-model mean of (y'A_u e_u)^2 is
// sum over kept directions of lambda c^2, lambda = 1 - mu and c = V'a: a sum of
// squares in place of |A_u y|^2 - |Q_u'A_u y|^2, which leaves rounding where
// a unit holds nearly all of a direction.
struct Adjustment {
  MatrixXd V;
  VectorXd root;      // mu^-1/2 where kept, 0 for a null direction
  VectorXd leverage;  // lambda = 1 - mu
  VectorXd seen;      // lambda where kept, 0 for a null direction
  VectorXd resid;     // V' Q_u' e_u
  // The largest inverse root of a kept eigenvalue (at least 1): how much
  // A_u magnifies the rounding of what it multiplies.
  double gain = 1;
  bool null = false;
  bool has_null() const { return null; }
};

void design_cr2_adjust(const DesignFit& F, std::vector<Adjustment>& adjust);

// The whitened residuals are rounding of the data and the fit (a perfect fit).
bool has_no_variation(const ImageRows& rows, const DesignFit& F);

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
                  const std::vector<double>& design, int p, double tau2);

// Backstop for callers other than the R bindings, which check first: a short
// vector or a bad code would be read or written out of bounds.
void check_design_inputs(const char* where, const ImageRows& rows, const std::vector<int>& unit,
                         const std::vector<double>& design, int p,
                         const std::vector<double>& contrasts, int n_contrasts);

}  // namespace design
}  // namespace raravuzi
