// Joint design test: several contrasts of the design coefficients at once,
// with the CR2 variance and the HTZ F approximation of its df.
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

using namespace design;

using RowMajorMap =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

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

  // Per unit, with W_u = Gamma Q_u' A_u = Gamma V diag(root) V' Q_u': its
  // contribution g_u = W_u e_u, Y_u = W_u Q_u = GV diag(root lambda) V' and
  // the part Z_u = GV diag(seen)^1/2 that I - H_u keeps, so that
  // C_uu = W_u (I - H_u) W_u' = Z_u Z_u' (GV = Gamma V).
  std::vector<MatrixXd> Yu(U), Zu(U);
  MatrixXd VR = MatrixXd::Zero(q, q), GV(q, p);
  for (std::size_t u = 0; u < U; ++u) {
    const Adjustment& A = f.adjust[u];
    GV.noalias() = Gamma * A.V;
    const VectorXd g = GV * (A.root.array() * A.resid.array()).matrix();
    VR.noalias() += g * g.transpose();
    Yu[u].noalias() =
        GV * (A.root.array() * A.leverage.array()).matrix().asDiagonal() * A.V.transpose();
    Zu[u].noalias() = GV * A.seen.cwiseSqrt().asDiagonal();
  }
  // The working-model mean of V_R is Omega less what the units' null
  // directions take; in the standardised frame it is sum_u Z_u Z_u', whose
  // eigenvalues in [0, 1] are the shares of the contrast directions that the
  // CR2 variance sees. A direction seen less than kMinVisibleShare rests on
  // units of leverage one (with no share V_R is singular there, whatever
  // rounding its factorisation kept) and is refused before V_R is judged.
  // HTZ standardises by that mean, so its root takes the shares in.
  MatrixXd K2;
  if (f.any_null) {
    MatrixXd kept = MatrixXd::Zero(q, q);
    for (std::size_t u = 0; u < U; ++u) kept.noalias() += Zu[u] * Zu[u].transpose();
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(kept);
    const VectorXd share = es.eigenvalues();
    if (!(share(0) >= kMinVisibleShare)) {
      res.reason = kTooFewUnits;
      return res;
    }
    K2 = es.eigenvectors() * share.cwiseSqrt().cwiseInverse().asDiagonal() *
         es.eigenvectors().transpose();
  }
  const Eigen::LDLT<MatrixXd> ldlt(VR);
  bool definite = ldlt.info() == Eigen::Success;
  const VectorXd pivots = ldlt.vectorD();
  for (Eigen::Index k = 0; definite && k < pivots.size(); ++k) definite = pivots(k) > 0;
  if (!definite) {
    res.reason = "singular_covariance";
    return res;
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
    double S = 0, cross = 0, cross_size = 0, gain = 0, gain2 = 0;
    RowMajor Y(q, p);
    MatrixXd P(q, q);
    for (std::size_t u = 0; u < U; ++u) {
      if (f.any_null) {
        Y.noalias() = K2 * Yu[u];
        Zu[u] = K2 * Zu[u];
      } else {
        Y = Yu[u];
      }
      const MatrixXd Du = Zu[u] * Zu[u].transpose();
      const double trD = Du.trace();
      S += trD * trD + Du.squaredNorm();
      for (Eigen::Index i = 0; i < qp; ++i) {
        const Eigen::Map<const RowMajor> Fi(Rpre.row(i).data(), q, p);
        P.noalias() = Y * Fi.transpose();
        cross += pair_term(P);
        cross_size += P.squaredNorm();
      }
      add_row(Rpre, Eigen::Map<const VectorXd>(Y.data(), qp));
      gain += f.adjust[u].gain;
      gain2 += f.adjust[u].gain * f.adjust[u].gain;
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
    // The rounding eta carries, and eta - q + 1 with it: that of S relative
    // to its size, and that of each pair of units u != v, whose C_uv = -Y_u Y_v'
    // rounds at eps |Y_u| |Y_v|, magnified by the inverse roots of A_u and A_v
    // where a unit's leverage is near one (the unit's own C_uu is a sum of
    // squares and is not). A df2 within it is 0 (a saturated design gives
    // exactly 0 for three contrasts), not a test on a df2 of 1e-12.
    const double eps = std::numeric_limits<double>::epsilon();
    const double rounding_s =
        eps * (8 * (static_cast<double>(qp) + static_cast<double>(U)) * S +
               4 * (q + 1.0) * qp * std::sqrt(2 * cross_size) * (gain * gain - gain2));
    const double carried = eta * rounding_s / S;
    if (std::fabs(res.df2) <= carried) {
      res.df2 = 0;
      res.statistic = 0;
    }
  } else {
    res.df2 = static_cast<double>(U) - p;
    double phi = fitted_q(f.units, fit) / res.df2;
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
