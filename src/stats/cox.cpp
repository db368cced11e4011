// Cox proportional-hazards fit with Efron's ties. The Newton steps run on an
// orthonormal basis of the centred design's column space (a pivoted QR of the
// columns scaled to unit spread): the partial likelihood does not change under
// a shift, and Newton's method does not change under any reparametrisation of
// the column space (up to rounding), so the basis changes no answer but keeps
// the steps clear of the conditioning of raw columns such as a calendar year
// and its square. Every verdict (a rank-deficient design, a singular
// information matrix, a fitted model that runs off, a maximum not reached) is
// judged on the fitted linear predictor or on the column space, never on one
// coefficient, so that the units and the parametrisation of the covariates
// change their coefficients and standard errors and nothing else.
#include "stats/cox.h"

#include "shared/eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "stats/distributions.h"

namespace raravuzi {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Newton's method reaches a finite maximum from the zero start in a handful
// of steps; the cap leaves room for the halvings far from it, and a
// likelihood still climbing after it has no maximum worth reporting.
constexpr int kMaxSteps = 30;
// A step halved 30 times is below 1e-9 of the full step: further halvings
// cannot find an ascent that rounding would not hide.
constexpr int kMaxHalvings = 30;
// The fit has converged when an accepted step changes the log likelihood by
// at most this share of (1 + |loglik|).
constexpr double kLoglikTolerance = 1e-9;
// A candidate whose log likelihood falls short of the current one by less than
// this share of (1 + |loglik|) differs from it by rounding alone (the sum over
// subjects rounds at about 1e-16 of each term); refusing it would halve a
// converging step for noise and stop short of the maximum.
constexpr double kLoglikNoise = 1e-13;
// Bound on the spread of the fitted linear predictor, its root mean square
// deviation over the subjects: a spread of 30 gives hazard ratios of e^30
// between typical subjects, which only separation produces. Coefficients of
// nearly collinear columns may be far larger and cancel.
constexpr double kMaxSpread = 30;
// A column direction whose part outside the other columns and the intercept
// is at or below this share of the column's own root mean square (uncentred)
// is what rounding of the values leaves: a constant or collinear covariate.
// Rounding noise sits near 1e-16 of that magnitude; the margin keeps about six
// digits in the weakest direction a fit accepts.
constexpr double kRankTolerance = 1e-10;
// A diagonal entry of the information on the orthonormal basis at or below
// this share of the largest (or of 1, if all are smaller), or a pivot of the
// information scaled to unit diagonal at or below it, is rounding noise: a
// covariate direction that never varies within a risk set, or one whose
// information the others already hold, up to ten digits.
constexpr double kPivotFloor = 1e-10;
// One more Newton step from a converged fit moves the linear predictor by no
// more than about 2e-8 of (1 + its spread), in root mean square; a likelihood
// still rising towards an infinite coefficient, or a step forced after every
// halving, moves it much further.
constexpr double kStepFloor = 3e-5;
// The Efron denominators enter the log likelihood as the log of their
// product, taken whenever the product leaves this range.
constexpr double kProductRange = 1e150;

// Covariates as the fit sees them: z = sqrt(n) Q for an orthonormal basis Q of
// the centred columns, so that every column of z has mean 0 and root mean
// square 1 and the linear predictor z gamma has spread |gamma|.
struct Design {
  int p = 0;
  std::vector<double> z;  // n x p row-major
  MatrixXd to_beta;       // beta = to_beta * gamma
};

struct TimeOrder {
  std::vector<int> order;        // subjects by ascending time, ties by index
  std::vector<int> group_start;  // first position of each tie group, then n
  int n_groups() const { return static_cast<int>(group_start.size()) - 1; }
};

struct CoxLikelihood {
  double loglik = 0;
  VectorXd score;
  MatrixXd information;   // both triangles
  bool valid = true;      // false when an Efron denominator was not positive
  std::vector<double> w;  // exp of the linear predictor, per subject
  CoxLikelihood(int n, int p) : score(p), information(p, p), w(n) {}
};

// The risk-set sums one evaluation walks with, owned by the fit and reused by
// every evaluation: the weighted sums of the risk set (S) and of the current
// tie group's events (D), the events' covariates and the linear predictor.
struct RiskSets {
  VectorXd S1, D1, Xd, a;
  MatrixXd S2, D2;
  std::vector<double> eta;
  RiskSets(int n, int p) : S1(p), D1(p), Xd(p), a(p), S2(p, p), D2(p, p), eta(n) {}
};

// The orthonormal basis of the centred design, or false when the columns do
// not span p directions beyond the intercept.
bool orthonormal_design(const std::vector<double>& x, int n, int p, Design& d) {
  d.p = p;
  d.z.assign(static_cast<std::size_t>(n) * p, 0.0);
  d.to_beta = MatrixXd::Zero(p, p);
  if (p == 0) return true;
  if (n <= p) return false;
  const double root_n = std::sqrt(static_cast<double>(n));
  MatrixXd centred(n, p);  // then divided by each column's spread
  std::vector<double> scale(p), magnitude(p);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n; ++i) centred(i, j) = x[static_cast<std::size_t>(i) * p + j];
    magnitude[j] = centred.col(j).stableNorm() / root_n;
    // A second pass takes off what the rounded first mean left.
    centred.col(j).array() -= centred.col(j).mean();
    centred.col(j).array() -= centred.col(j).mean();
    scale[j] = centred.col(j).stableNorm() / root_n;
    if (!(scale[j] > kRankTolerance * magnitude[j])) return false;
    centred.col(j) /= scale[j];
  }
  // Factored in place: the design is held once beside its basis.
  const Eigen::ColPivHouseholderQR<Eigen::Ref<MatrixXd>> qr(centred);
  const auto& perm = qr.colsPermutation().indices();
  // |R_kk| / sqrt(n) is the spread of the pivoted column beyond the ones
  // before it, in units of its own spread.
  for (int k = 0; k < p; ++k) {
    const int j = perm[k];
    if (!(std::fabs(qr.matrixQR()(k, k)) / root_n > kRankTolerance * magnitude[j] / scale[j]))
      return false;
  }
  Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> z(d.z.data(),
                                                                                       n, p);
  z.setIdentity();
  z.applyOnTheLeft(qr.householderQ());
  z *= root_n;
  // With the scaled columns A = q R P^T, eta = A diag(scale) beta = z gamma
  // for gamma = R P^T diag(scale) beta / sqrt(n), so
  // beta[perm[k]] = sqrt(n) (R^-1 gamma)[k] / scale[perm[k]].
  const MatrixXd r_inverse = qr.matrixQR()
                                 .topLeftCorner(p, p)
                                 .triangularView<Eigen::Upper>()
                                 .solve(MatrixXd::Identity(p, p));
  for (int k = 0; k < p; ++k) d.to_beta.row(perm[k]) = root_n * r_inverse.row(k) / scale[perm[k]];
  return true;
}

// The bits of a time as an unsigned key in the order of the times: the sign
// bit set for non-negative times, all bits flipped for negative ones; -0 is
// made +0 first, so that equal times have equal keys (no NaN reaches here).
std::uint64_t ordered_bits(double t) {
  t += 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The stable order by time, by a least-significant-byte-first radix sort of
// the keys: each of its passes is stable, so ties stay in index order. It
// takes a few passes over the subjects, without the mispredicted branches of
// a comparison sort, and skips a byte that all the times share (most bytes,
// when the times are few distinct values).
TimeOrder time_order(const std::vector<double>& time) {
  constexpr int kBytes = 8, kDigits = 256;  // bytes of a key, values of a byte
  const auto digit = [](std::uint64_t key, int b) {
    return static_cast<int>((key >> (8 * b)) & (kDigits - 1));
  };
  const int n = static_cast<int>(time.size());
  std::vector<std::uint64_t> key(n), moved_key(n);
  std::vector<int> index(n), moved_index(n);
  std::vector<int> count(kBytes * kDigits, 0);
  for (int i = 0; i < n; ++i) {
    key[i] = ordered_bits(time[i]);
    index[i] = i;
    for (int b = 0; b < kBytes; ++b) ++count[b * kDigits + digit(key[i], b)];
  }
  for (int b = 0; b < kBytes && n > 0; ++b) {
    int* start = count.data() + b * kDigits;
    if (start[digit(key[0], b)] == n) continue;
    for (int d = 0, sum = 0; d < kDigits; ++d) {  // counts to first positions
      const int c = start[d];
      start[d] = sum;
      sum += c;
    }
    for (int i = 0; i < n; ++i) {
      const int at = start[digit(key[i], b)]++;
      moved_key[at] = key[i];
      moved_index[at] = index[i];
    }
    key.swap(moved_key);
    index.swap(moved_index);
  }
  TimeOrder t;
  t.order = std::move(index);
  for (int pos = 0; pos < n; ++pos)
    if (pos == 0 || key[pos] != key[pos - 1]) t.group_start.push_back(pos);
  t.group_start.push_back(n);
  return t;
}

double linear_predictor(const Design& X, int i, const VectorXd& beta) {
  const double* xi = X.z.data() + static_cast<std::size_t>(i) * X.p;
  double eta = 0;
  for (int j = 0; j < X.p; ++j) eta += xi[j] * beta[j];
  return eta;
}

// Log partial likelihood, score and information at gamma into L, walking the
// tie groups from the largest time down so that the risk-set sums only grow.
// Only the lower triangles of the p x p sums are accumulated.
void cox_partial_likelihood(const std::vector<int>& status, const Design& X,
                            const VectorXd& gamma, const TimeOrder& order, RiskSets& rs,
                            CoxLikelihood& L) {
  const int p = X.p;
  L.loglik = 0;
  L.score.setZero();
  L.information.setZero();
  L.valid = false;
  rs.S1.setZero();
  rs.S2.setZero();
  const int n = static_cast<int>(order.order.size());
  for (int i = 0; i < n; ++i) {
    rs.eta[i] = linear_predictor(X, i, gamma);
    L.w[i] = std::exp(rs.eta[i]);
  }
  double S0 = 0;
  for (int g = order.n_groups() - 1; g >= 0; --g) {
    int m = 0;
    double D0 = 0;
    rs.D1.setZero();
    rs.D2.setZero();
    rs.Xd.setZero();
    for (int pos = order.group_start[g + 1] - 1; pos >= order.group_start[g]; --pos) {
      const int i = order.order[pos];
      const double* xi = X.z.data() + static_cast<std::size_t>(i) * p;
      const double w = L.w[i];
      S0 += w;
      for (int j = 0; j < p; ++j) {
        rs.S1[j] += w * xi[j];
        for (int k = 0; k <= j; ++k) rs.S2(j, k) += w * xi[j] * xi[k];
      }
      if (status[i] != 0) {
        ++m;
        D0 += w;
        for (int j = 0; j < p; ++j) {
          rs.D1[j] += w * xi[j];
          rs.Xd[j] += xi[j];
          for (int k = 0; k <= j; ++k) rs.D2(j, k) += w * xi[j] * xi[k];
        }
        L.loglik += rs.eta[i];
      }
    }
    double product = 1;
    for (int k = 0; k < m; ++k) {
      const double f = static_cast<double>(k) / m;
      const double t = S0 - f * D0;
      if (!(t > 0)) return;
      product *= t;
      if (!(product < kProductRange && product > 1 / kProductRange) || k == m - 1) {
        L.loglik -= std::log(product);
        product = 1;
      }
      for (int j = 0; j < p; ++j) rs.a[j] = (rs.S1[j] - f * rs.D1[j]) / t;
      L.score -= rs.a;
      for (int j = 0; j < p; ++j)
        for (int l = 0; l <= j; ++l)
          L.information(j, l) += (rs.S2(j, l) - f * rs.D2(j, l)) / t - rs.a[j] * rs.a[l];
    }
    L.score += rs.Xd;
  }
  L.information.triangularView<Eigen::StrictlyUpper>() = L.information.transpose();
  L.valid = true;
}

// The information scaled to unit diagonal and factored: the one factorisation
// of a Newton step, which gives its verdict, its step and, at the end, the
// covariance.
struct Factor {
  VectorXd root;  // 1 / sqrt of the information's diagonal
  MatrixXd scaled;
  Eigen::LDLT<MatrixXd> ldlt;
  explicit Factor(int p) : root(p), scaled(p, p), ldlt(p) {}
};

// The smallest pivot of the information scaled to unit diagonal, factored
// into f (below 0 where rounding made it so); NaN when a diagonal entry is
// rounding noise or the factorisation fails. Scaling to unit diagonal first
// judges each direction against its own information.
double factor_information(const MatrixXd& information, Factor& f) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  const int p = static_cast<int>(information.rows());
  const double floor = kPivotFloor * std::max(1.0, information.diagonal().maxCoeff());
  for (int j = 0; j < p; ++j) {
    if (!(information(j, j) > floor)) return kNone;
    f.root[j] = 1 / std::sqrt(information(j, j));
  }
  f.scaled.noalias() = f.root.asDiagonal() * information * f.root.asDiagonal();
  f.ldlt.compute(f.scaled);
  if (f.ldlt.info() != Eigen::Success) return kNone;
  return f.ldlt.vectorD().minCoeff();
}

// out = information^-1 rhs through the factor.
void solve(const Factor& f, const VectorXd& rhs, VectorXd& out) {
  out = f.root.cwiseProduct(rhs);
  f.ldlt.solveInPlace(out);
  out.array() *= f.root.array();
}

// Everything a fit reuses across its Newton steps and halvings.
struct CoxFit {
  const std::vector<int>& status;
  const Design& X;
  const TimeOrder& order;
  RiskSets sums;
  CoxLikelihood current, next;
  Factor factor;
  VectorXd gamma, step, candidate;
  double last_gain = 0;
  CoxFit(const std::vector<int>& s, const Design& x, const TimeOrder& o)
      : status(s), X(x), order(o), sums(static_cast<int>(s.size()), x.p),
        current(static_cast<int>(s.size()), x.p), next(static_cast<int>(s.size()), x.p),
        factor(x.p), gamma(VectorXd::Zero(x.p)), step(x.p), candidate(x.p) {}
  void evaluate(const VectorXd& at, CoxLikelihood& L) {
    cox_partial_likelihood(status, X, at, order, sums, L);
  }
};

// Factors the current information into fit.factor; false when a direction
// carries no information beyond rounding.
bool factor_current(CoxFit& fit) {
  return factor_information(fit.current.information, fit.factor) > kPivotFloor;  // false for NaN
}

// One Newton step from the factored information with step halving (the full
// step and up to kMaxHalvings halvings; the last candidate is taken however
// low if it is valid). False when the fit is refused.
bool newton_step(CoxFit& fit) {
  solve(fit.factor, fit.current.score, fit.step);
  const double slack = kLoglikNoise * (1 + std::fabs(fit.current.loglik));
  for (int tries_left = kMaxHalvings + 1;;) {
    fit.candidate = fit.gamma + fit.step;
    fit.evaluate(fit.candidate, fit.next);
    // A NaN log likelihood compares false and is accepted.
    if (fit.next.valid && !(fit.next.loglik < fit.current.loglik - slack)) break;
    if (--tries_left > 0) {
      fit.step *= 0.5;
      continue;
    }
    if (fit.next.valid) break;
    return false;
  }
  fit.last_gain = fit.next.loglik - fit.current.loglik;
  fit.gamma.swap(fit.candidate);
  std::swap(fit.current, fit.next);
  return true;
}

// Newton's method from gamma = 0 until an accepted step changes the log
// likelihood by at most kLoglikTolerance; false when the fit is refused or
// still climbing after kMaxSteps steps.
bool newton(CoxFit& fit) {
  for (int steps = 0; steps < kMaxSteps; ++steps) {
    if (!factor_current(fit)) return false;
    if (!newton_step(fit)) return false;
    const double loglik = fit.current.loglik;
    if (std::fabs(fit.last_gain) <= (std::fabs(loglik) + 1) * kLoglikTolerance) return true;
  }
  return false;
}

// Newton's method to a finite maximum; false when there is none to report.
// On the orthonormal basis |gamma| is the spread of the linear predictor and
// |step| the spread of its change, whatever the covariates' units and
// parametrisation. Leaves the final information factored.
bool fit_maximum(CoxFit& fit) {
  if (!newton(fit)) return false;
  const double spread = fit.gamma.norm();
  if (!(spread <= kMaxSpread)) return false;
  if (!factor_current(fit)) return false;
  solve(fit.factor, fit.current.score, fit.step);
  return fit.step.norm() <= kStepFloor * (1 + spread);
}

// Martingale residuals from the weights at the final beta: each tie group hands out its Efron hazard
// increment, in full to the censored subjects of the group and weighted by
// (1 - k/m) to its events.
std::vector<double> martingale_residuals(const std::vector<int>& status,
                                         const std::vector<double>& w, const TimeOrder& order) {
  const int n = static_cast<int>(order.order.size());
  const int n_groups = static_cast<int>(order.group_start.size()) - 1;
  std::vector<double> inc(n_groups, 0.0), inc_ev(n_groups, 0.0), out(n);
  double S0 = 0;
  for (int g = n_groups - 1; g >= 0; --g) {
    int m = 0;
    double D0 = 0;
    for (int pos = order.group_start[g + 1] - 1; pos >= order.group_start[g]; --pos) {
      const int i = order.order[pos];
      S0 += w[i];
      if (status[i] != 0) {
        ++m;
        D0 += w[i];
      }
    }
    for (int k = 0; k < m; ++k) {
      const double f = static_cast<double>(k) / m;
      const double t = S0 - f * D0;
      inc[g] += 1 / t;
      inc_ev[g] += (1 - f) / t;
    }
  }
  double H = 0;
  for (int g = 0; g < n_groups; ++g) {
    for (int pos = order.group_start[g]; pos < order.group_start[g + 1]; ++pos) {
      const int i = order.order[pos];
      out[i] = status[i] - (H + (status[i] != 0 ? inc_ev[g] : inc[g])) * w[i];
    }
    H += inc[g];
  }
  return out;
}

bool inputs_usable(const std::vector<double>& time, const std::vector<int>& status,
                   const std::vector<double>& x, int p) {
  const std::size_t n = time.size();
  if (p < 0 || status.size() != n || x.size() < n * static_cast<std::size_t>(p)) return false;
  // The tie groups need times that compare; a non-finite covariate would make
  // a weight NaN or infinite, even where no risk set reads it.
  for (double t : time)
    if (std::isnan(t)) return false;
  for (std::size_t k = 0; k < n * static_cast<std::size_t>(p); ++k)
    if (!std::isfinite(x[k])) return false;
  return true;
}

// beta, se and p from the converged fit and its factored information, or
// false when one of them is not finite.
bool report_coefficients(const CoxFit& fit, CoxResult& out) {
  const int p = fit.X.p;
  const VectorXd beta = fit.X.to_beta * fit.gamma;
  const MatrixXd inverse = fit.factor.root.asDiagonal() *
                           fit.factor.ldlt.solve(MatrixXd::Identity(p, p)) *
                           fit.factor.root.asDiagonal();
  const MatrixXd V = fit.X.to_beta * inverse * fit.X.to_beta.transpose();
  out.beta.resize(p);
  out.se.resize(p);
  out.p.resize(p);
  for (int j = 0; j < p; ++j) {
    out.beta[j] = beta[j];
    out.se[j] = std::sqrt(V(j, j));
    if (!std::isfinite(out.beta[j]) || !std::isfinite(out.se[j])) return false;
    out.p[j] = 2 * pnorm_upper(std::fabs(out.beta[j] / out.se[j]));
  }
  return true;
}

}  // namespace

CoxResult cox_fit(const std::vector<double>& time, const std::vector<int>& status,
                  const std::vector<double>& x, int n_covariates) {
  const CoxResult refused;
  if (!inputs_usable(time, status, x, n_covariates)) return refused;
  const int n = static_cast<int>(time.size());
  const int p = n_covariates;
  Design X;
  if (!orthonormal_design(x, n, p, X)) return refused;
  const TimeOrder order = time_order(time);
  CoxFit fit(status, X, order);
  fit.evaluate(fit.gamma, fit.current);
  if (!fit.current.valid) return refused;

  CoxResult out;
  if (p > 0) {
    if (!fit_maximum(fit)) return refused;
    if (!report_coefficients(fit, out)) return refused;
  }
  out.ok = true;
  out.loglik = fit.current.loglik;
  out.martingale = martingale_residuals(status, fit.current.w, order);
  return out;
}

}  // namespace raravuzi
