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
#include <utility>

#include "stats/distributions.h"

namespace raravuzi {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr int kMaxSteps = 30;
constexpr int kMaxHalvings = 30;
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
// An eigenvalue of the information on the orthonormal basis at or below this
// share of its largest (or of 1, if all are smaller) is rounding noise: a
// covariate direction that never varies within a risk set.
constexpr double kPivotFloor = 1e-10;
// One more Newton step from a converged fit moves the linear predictor by no
// more than about 2e-8 of (1 + its spread), in root mean square; a likelihood
// still rising towards an infinite coefficient, or a step forced after every
// halving, moves it much further.
constexpr double kStepFloor = 3e-5;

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
};

struct CoxLikelihood {
  double loglik = 0;
  VectorXd score;
  MatrixXd information;
  bool valid = true;       // false when an Efron denominator was not positive
  std::vector<double> w;   // exp of the linear predictor, per subject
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

// Log partial likelihood, score and information at beta, walking the tie
// groups from the largest time down so that the risk-set sums only grow. Only
// the lower triangles of the p x p sums are accumulated.
CoxLikelihood cox_partial_likelihood(const std::vector<int>& status, const Design& X,
                                     const VectorXd& beta, const TimeOrder& order) {
  const int p = X.p;
  CoxLikelihood L;
  L.score = VectorXd::Zero(p);
  L.information = MatrixXd::Zero(p, p);
  VectorXd S1 = VectorXd::Zero(p), D1(p), Xd(p), a(p);
  MatrixXd S2 = MatrixXd::Zero(p, p), D2(p, p);
  const int n = static_cast<int>(order.order.size());
  std::vector<double> eta(n);
  L.w.resize(n);
  for (int i = 0; i < n; ++i) {
    eta[i] = linear_predictor(X, i, beta);
    L.w[i] = std::exp(eta[i]);
  }
  double S0 = 0;
  const int n_groups = static_cast<int>(order.group_start.size()) - 1;
  for (int g = n_groups - 1; g >= 0; --g) {
    int m = 0;
    double D0 = 0;
    D1.setZero();
    D2.setZero();
    Xd.setZero();
    for (int pos = order.group_start[g + 1] - 1; pos >= order.group_start[g]; --pos) {
      const int i = order.order[pos];
      const double* xi = X.z.data() + static_cast<std::size_t>(i) * p;
      const double w = L.w[i];
      S0 += w;
      for (int j = 0; j < p; ++j) {
        S1[j] += w * xi[j];
        for (int k = 0; k <= j; ++k) S2(j, k) += w * xi[j] * xi[k];
      }
      if (status[i] != 0) {
        ++m;
        D0 += w;
        for (int j = 0; j < p; ++j) {
          D1[j] += w * xi[j];
          Xd[j] += xi[j];
          for (int k = 0; k <= j; ++k) D2(j, k) += w * xi[j] * xi[k];
        }
        L.loglik += eta[i];
      }
    }
    // The group's m denominators enter the log likelihood as the log of their
    // product, taken whenever the product leaves [1e-150, 1e150].
    double product = 1;
    for (int k = 0; k < m; ++k) {
      const double f = static_cast<double>(k) / m;
      const double t = S0 - f * D0;
      if (!(t > 0)) {
        L.valid = false;
        return L;
      }
      product *= t;
      if (!(product < 1e150 && product > 1e-150) || k == m - 1) {
        L.loglik -= std::log(product);
        product = 1;
      }
      for (int j = 0; j < p; ++j) a[j] = (S1[j] - f * D1[j]) / t;
      L.score -= a;
      for (int j = 0; j < p; ++j)
        for (int l = 0; l <= j; ++l)
          L.information(j, l) += (S2(j, l) - f * D2(j, l)) / t - a[j] * a[l];
    }
    L.score += Xd;
  }
  for (int j = 0; j < p; ++j)
    for (int l = 0; l < j; ++l) L.information(l, j) = L.information(j, l);
  return L;
}

// Whether the information is positive definite beyond rounding, judged on its
// eigenvalues, which no rotation of the orthonormal basis changes.
bool positive_definite(const MatrixXd& information) {
  const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(information, Eigen::EigenvaluesOnly);
  if (eigen.info() != Eigen::Success) return false;
  const VectorXd& values = eigen.eigenvalues();  // ascending
  const double floor = kPivotFloor * std::max(1.0, values[values.size() - 1]);
  return values[0] > floor;  // false for NaN as well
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

  VectorXd gamma = VectorXd::Zero(p);  // coefficients of the orthonormal basis
  CoxLikelihood L = cox_partial_likelihood(status, X, gamma, order);
  if (!L.valid) return refused;

  CoxResult out;
  if (p > 0) {
    bool converged = false;
    for (int step = 1; step <= kMaxSteps && !converged; ++step) {
      if (!positive_definite(L.information)) return refused;
      const Eigen::LDLT<MatrixXd> ldlt(L.information);
      if (ldlt.info() != Eigen::Success) return refused;
      VectorXd s = ldlt.solve(L.score);
      const double slack = kLoglikNoise * (1 + std::fabs(L.loglik));
      VectorXd candidate = gamma + s;
      CoxLikelihood next = cox_partial_likelihood(status, X, candidate, order);
      for (int tries_left = kMaxHalvings + 1;;) {
        // A NaN log likelihood compares false and is accepted.
        if (next.valid && !(next.loglik < L.loglik - slack)) break;
        if (--tries_left > 0) {
          s *= 0.5;
          candidate = gamma + s;
          next = cox_partial_likelihood(status, X, candidate, order);
          continue;
        }
        if (next.valid) break;  // the last halving is taken however low
        return refused;
      }
      const double old_loglik = L.loglik;
      gamma = candidate;
      L = std::move(next);
      converged = std::fabs(L.loglik - old_loglik) <= (std::fabs(L.loglik) + 1) * kLoglikTolerance;
    }
    if (!converged) return refused;

    // On the orthonormal basis |gamma| is the spread of the linear predictor
    // and |step| the spread of its change, whatever the covariates' units
    // and parametrisation.
    const double spread = gamma.norm();
    if (!(spread <= kMaxSpread)) return refused;
    if (!positive_definite(L.information)) return refused;
    const Eigen::LDLT<MatrixXd> ldlt(L.information);
    if (ldlt.info() != Eigen::Success) return refused;
    const VectorXd further = ldlt.solve(L.score);
    if (!(further.norm() <= kStepFloor * (1 + spread))) return refused;
    const VectorXd beta = X.to_beta * gamma;
    const MatrixXd V = X.to_beta * L.information.inverse() * X.to_beta.transpose();
    out.beta.resize(p);
    out.se.resize(p);
    out.p.resize(p);
    for (int j = 0; j < p; ++j) {
      out.beta[j] = beta[j];
      out.se[j] = std::sqrt(V(j, j));
      if (!std::isfinite(out.beta[j]) || !std::isfinite(out.se[j])) return refused;
      out.p[j] = 2 * pnorm_upper(std::fabs(out.beta[j] / out.se[j]));
    }
  }
  out.ok = true;
  out.loglik = L.loglik;
  out.martingale = martingale_residuals(status, L.w, order);
  return out;
}

}  // namespace raravuzi
