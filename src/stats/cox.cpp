// Cox proportional-hazards fit with Efron's ties, by Newton-Raphson with step
// halving from a zero start. The steps run on an orthonormal basis of the
// centred design's column space (a pivoted QR of the columns scaled to unit
// spread): the partial likelihood does not change under a shift, and Newton's
// method does not change under any reparametrisation of the column space (up
// to rounding), so the basis changes no answer but keeps the steps clear of
// the conditioning of raw columns such as a calendar year and its square.
// Every verdict (a rank-deficient design, a singular information matrix, a
// likelihood without a finite maximum) is judged on the column space or on
// what the likelihood does, never on the size of a coefficient or of the
// linear predictor, so that the units and the parametrisation of the
// covariates change their coefficients and standard errors and nothing else.
// The sums hold at any spread that double precision can hold: every weight is
// taken relative to a reference subject's, from differences of basis rows,
// and the information is a sum of centred spreads that no subject of
// outlying weight can cancel.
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
// A column direction whose part outside the other columns and the intercept
// is at or below this share of the column's own root mean square (uncentred)
// is what rounding of the values leaves: a constant or collinear covariate.
// Rounding noise sits near 1e-16 of that magnitude; the margin keeps about six
// digits in the weakest direction a fit accepts.
constexpr double kRankTolerance = 1e-10;
// A pivot of the information scaled to unit diagonal at or below this is
// rounding noise: a direction of the column space whose information the
// others already hold, up to ten digits.
constexpr double kPivotFloor = 1e-10;
// A pivot of the scaled information below this has lost four digits to the
// cancellation of its diagonal against the other directions' share of it:
// the basis mixes a direction of little information (outlying values set the
// basis's units) into one of much, and is re-expressed in directions that the
// information holds apart. Pivots of an orthonormal basis on ordinary data
// stay far above it.
constexpr double kRebasePivot = 1e-4;
// A basis direction that varies within no risk set shows as information only
// through the rounding of its basis values, about (1e-16 |z|)^2 per event; this
// bound on that share of the events' largest |z|^2 leaves a hundred ulps of
// rounding, far below the information of a direction that any risk set sees.
constexpr double kInfoNoise = 1e-28;
// Newton's method closes in on a finite maximum quadratically, so the gain the
// step after the last one promises is a vanishing share of the last gain
// (about 1e-9 of it at the convergence tolerance). Where the likelihood rises
// towards a bound at infinity along some direction, each step moves the linear
// predictor by about one unit along it and promises about 0.3 of the last
// gain, whatever the units of the covariates.
constexpr double kGainShare = 1e-2;
// Where the information of a few subjects whose linear predictors already set
// them apart dominates the curvature, Newton's steps shrink to the distance over
// which their weights change and crawl, each gaining a fixed share of the last,
// like steps towards separation. A fit that converges at that rate is followed
// along its next step, doubling the step's length up to this many times
// (2^64, about 1.8e19 times the step: farther than the linear predictor of any
// fit whose covariate differences double precision resolves).
constexpr int kMaxDoublings = 64;
// Each probe that finds the likelihood rising leaves one crawl behind for good
// (the subjects it passes keep their weights far out); a crawl past outlying
// values and a separation beside it take two, and a fit still crawling after
// three is refused rather than left to run.
constexpr int kMaxProbes = 3;
// The risk-set sums are taken relative to the weight of a reference subject
// (at first the one of the largest time), which moves to a subject whose
// linear predictor exceeds its own by this much: no weight then exceeds e^200
// (about 1e87), so sums over up to 1e9 subjects, their squared basis values
// (at most n each) and the products of Efron denominators kept below 1e150
// all stay finite.
constexpr double kReferenceHeadroom = 200;
// Room for this many moves of the reference in one evaluation before its list
// grows: a move needs the linear predictor to climb by kReferenceHeadroom, so
// only spreads beyond 1600 take more.
constexpr int kReservedMoves = 8;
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
  double peak = 0;        // the largest |z_i|^2 over the subjects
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
  bool valid = true;      // false when a weight or an Efron denominator was not a number
  std::vector<double> w;  // by time position, the weight relative to its tie group's reference
  // Per tie group: the subject whose weight is 1, and the group's Efron hazard
  // increments relative to that weight, sum_k 1/t_k and sum_k (1 - k/m)/t_k
  // (0 for a group without events).
  std::vector<int> reference;
  std::vector<double> hazard, event_hazard;
  CoxLikelihood(int n, int p, int n_groups)
      : score(p), information(p, p), w(n), reference(n_groups), hazard(n_groups),
        event_hazard(n_groups) {}
};

// Weight, weighted mean and centred cross products (lower triangle) of a set
// of subjects, updated one subject at a time (the weighted form of Welford's
// update). The information is a sum of such spreads, so none of it is left to
// cancel between large raw moments when a few subjects carry nearly all the
// weight of a risk set.
struct Moments {
  double weight = 0;
  VectorXd mean;
  MatrixXd spread;
  explicit Moments(int p) : mean(VectorXd::Zero(p)), spread(MatrixXd::Zero(p, p)) {}
  void clear() {
    weight = 0;
    mean.setZero();
    spread.setZero();
  }
  void rescale(double r) {
    weight *= r;
    spread *= r;
  }
  void add(double w, const double* z, double* delta);
  void absorb(const Moments& other, VectorXd& delta);
};

// The hot step of every evaluation, one subject at a time.
inline void Moments::add(double w, const double* z, double* delta) {
  const int p = static_cast<int>(mean.size());
  double* m = mean.data();
  if (weight == 0) {  // the first subject of the set, or all before it underflowed
    for (int j = 0; j < p; ++j) m[j] = z[j];
    weight = w;
    return;
  }
  const double total = weight + w;
  const double share = w / total;
  const double cross = share * weight;  // w (weight / total), without 1 - share
  for (int j = 0; j < p; ++j) {
    delta[j] = z[j] - m[j];
    m[j] += share * delta[j];
  }
  double* s = spread.data();
  for (int k = 0; k < p; ++k)
    for (int j = k; j < p; ++j) s[j + k * p] += cross * delta[j] * delta[k];
  weight = total;
}

void Moments::absorb(const Moments& other, VectorXd& delta) {
  const double total = weight + other.weight;
  if (!(total > 0)) return;
  const double share = other.weight / total;
  const double cross = share * weight;
  delta = other.mean - mean;
  mean += share * delta;
  const int p = static_cast<int>(mean.size());
  for (int k = 0; k < p; ++k)
    for (int j = k; j < p; ++j) spread(j, k) += other.spread(j, k) + cross * delta[j] * delta[k];
  weight = total;
}

// The sums one evaluation walks with, owned by the fit and reused by every
// evaluation: the risk set less the current tie group's events, those events,
// the sum of their covariates and one p-vector of scratch.
struct RiskSets {
  Moments at_risk, events;
  VectorXd event_sum, delta;
  std::vector<double> log_w;  // by time position, the log weight over its reference
  // Where the walk makes a subject the reference: its position (descending)
  // and its log weight over the reference before it.
  std::vector<std::pair<int, double>> moves;
  RiskSets(int n, int p) : at_risk(p), events(p), event_sum(p), delta(p), log_w(n) {
    moves.reserve(kReservedMoves);
  }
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
  d.peak = z.rowwise().squaredNorm().maxCoeff();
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

// Adds the Efron terms of one tie group of m events. The k-th of its m
// denominators is the weight of the risk set less k/m of the events' weight,
// t_k = N0 + (1 - k/m) D0; its mean and centred spread combine those of the
// two sets, so the group's whole information takes one p x p update.
bool add_tie_group(const RiskSets& rs, int g, int m, double event_eta, CoxLikelihood& L,
                   VectorXd& delta) {
  const double N0 = rs.at_risk.weight, D0 = rs.events.weight;
  const double per_event = 1.0 / m;
  double inverse = 0, event_share = 0, mean_share = 0, cross_share = 0, product = 1;
  for (int k = 0; k < m; ++k) {
    const double kept = (m - k) * per_event;
    const double t = N0 + kept * D0;
    if (!(t > 0)) return false;
    product *= t;
    if (!(product < kProductRange && product > 1 / kProductRange) || k == m - 1) {
      L.loglik -= std::log(product);
      product = 1;
    }
    const double inv = 1 / t;
    const double c = kept * D0 * inv;  // the events' share of the k-th denominator
    inverse += inv;
    event_share += kept * inv;
    mean_share += c;
    cross_share += c * (N0 * inv);
  }
  L.loglik += event_eta;
  L.hazard[g] = inverse;
  L.event_hazard[g] = event_share;
  const int p = static_cast<int>(delta.size());
  const double *risk_mean = rs.at_risk.mean.data(), *event_mean = rs.events.mean.data();
  for (int j = 0; j < p; ++j) {
    delta[j] = event_mean[j] - risk_mean[j];
    L.score[j] += rs.event_sum[j] - m * risk_mean[j] - mean_share * delta[j];
  }
  // Column by column over the lower triangles.
  const double *risk = rs.at_risk.spread.data(), *ev = rs.events.spread.data();
  double* info = L.information.data();
  for (int l = 0; l < p; ++l)
    for (int j = l; j < p; ++j) {
      const int at = j + l * p;
      info[at] += inverse * risk[at] + event_share * ev[at] + cross_share * delta[j] * delta[l];
    }
  return true;
}

// The log of subject i's weight relative to subject ref's, (z_i - z_ref) gamma:
// the difference of the basis rows is taken first, so that it rounds at the
// size of the linear predictors' difference, not at the size of the linear
// predictors themselves, which a fit of large spread makes far larger.
inline double log_weight(const Design& X, int i, int ref, const VectorXd& gamma) {
  const double* zi = X.z.data() + static_cast<std::size_t>(i) * X.p;
  const double* zr = X.z.data() + static_cast<std::size_t>(ref) * X.p;
  double d = 0;
  for (int j = 0; j < X.p; ++j) d += (zi[j] - zr[j]) * gamma[j];
  return d;
}

// The weights of one evaluation into L.w, by time position from the largest
// time down, each relative to the reference subject in force when the walk
// meets it; L.reference gets each tie group's last reference. Computed apart
// from the sums, so that the exponentials do not stall their running updates.
void weights(const Design& X, const VectorXd& gamma, const TimeOrder& order, RiskSets& rs,
             CoxLikelihood& L) {
  rs.moves.clear();
  const int n = static_cast<int>(order.order.size());
  int ref = n > 0 ? order.order[n - 1] : 0;
  for (int g = order.n_groups() - 1; g >= 0; --g) {
    for (int pos = order.group_start[g + 1] - 1; pos >= order.group_start[g]; --pos) {
      const int i = order.order[pos];
      double d = log_weight(X, i, ref, gamma);
      if (d > kReferenceHeadroom) {
        rs.moves.emplace_back(pos, d);
        ref = i;
        d = 0;
      }
      rs.log_w[pos] = d;
    }
    L.reference[g] = ref;
  }
  for (int pos = 0; pos < n; ++pos) L.w[pos] = std::exp(rs.log_w[pos]);
}

// Where subject i (at position pos, log weight jump over the reference before
// it) becomes the reference: the risk-set sums and the weights of its tie
// group's subjects already added (positions after pos up to end) are scaled
// by e^-jump, and the group's event term is taken again relative to i.
void move_reference(const Design& X, const std::vector<int>& status, const VectorXd& gamma,
                    int pos, double jump, int end, const TimeOrder& order, RiskSets& rs,
                    CoxLikelihood& L, double& event_eta) {
  const double r = std::exp(-jump);
  rs.at_risk.rescale(r);
  rs.events.rescale(r);
  const int i = order.order[pos];
  event_eta = 0;
  for (int q = pos + 1; q < end; ++q) {
    L.w[q] *= r;
    const int j = order.order[q];
    if (status[j] != 0) event_eta += log_weight(X, j, i, gamma);
  }
}

// Log partial likelihood, score and information at gamma into L, walking the
// tie groups from the largest time down so that the risk set only grows. Every
// weight is relative to the reference subject's, so the log likelihood takes
// only differences of linear predictors.
void cox_partial_likelihood(const std::vector<int>& status, const Design& X,
                            const VectorXd& gamma, const TimeOrder& order, RiskSets& rs,
                            CoxLikelihood& L) {
  const int p = X.p;
  L.loglik = 0;
  L.score.setZero();
  L.information.setZero();
  L.valid = false;
  rs.at_risk.clear();
  rs.events.clear();
  rs.event_sum.setZero();
  weights(X, gamma, order, rs, L);
  std::size_t next_move = 0;
  for (int g = order.n_groups() - 1; g >= 0; --g) {
    int m = 0;
    double event_eta = 0;  // the events' log weights
    const int end = order.group_start[g + 1];
    for (int pos = end - 1; pos >= order.group_start[g]; --pos) {
      if (next_move < rs.moves.size() && rs.moves[next_move].first == pos)
        move_reference(X, status, gamma, pos, rs.moves[next_move++].second, end, order, rs, L,
                       event_eta);
      const double w = L.w[pos];
      if (std::isnan(w)) return;
      const int i = order.order[pos];
      const double* zi = X.z.data() + static_cast<std::size_t>(i) * p;
      if (status[i] == 0) {
        rs.at_risk.add(w, zi, rs.delta.data());
        continue;
      }
      ++m;
      event_eta += rs.log_w[pos];
      rs.events.add(w, zi, rs.delta.data());
      for (int j = 0; j < p; ++j) rs.event_sum[j] += zi[j];
    }
    if (m == 0) {
      L.hazard[g] = L.event_hazard[g] = 0;
      continue;
    }
    if (!add_tie_group(rs, g, m, event_eta, L, rs.delta)) return;
    // One event has no spread of its own: it joins the risk set as a subject.
    if (m == 1) {
      rs.at_risk.add(rs.events.weight, rs.events.mean.data(), rs.delta.data());
    } else {
      rs.at_risk.absorb(rs.events, rs.delta);
      rs.events.spread.setZero();
    }
    rs.events.weight = 0;  // its mean is overwritten by the next event
    rs.event_sum.setZero();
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
// into f (below 0 where rounding made it so); NaN when a basis direction's
// information is noise (at or below floor: such a direction is nearly in the
// null space in any basis) or the factorisation fails. Scaling to unit
// diagonal first keeps a direction whose information is small in the basis's
// units (the direction of an outlying covariate value) as well resolved as any.
double factor_information(const MatrixXd& information, double floor, Factor& f) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  const int p = static_cast<int>(information.rows());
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
  Design& X;
  const TimeOrder& order;
  RiskSets sums;
  CoxLikelihood current, next;
  Factor factor;
  VectorXd gamma, step, candidate, origin;
  int events;
  double floor;       // the information of a direction no risk set sees
  double last_gain = 0;
  int rebases_left = 0;
  CoxFit(const std::vector<int>& s, Design& x, const TimeOrder& o, int n_events)
      : status(s), X(x), order(o), sums(static_cast<int>(s.size()), x.p),
        current(static_cast<int>(s.size()), x.p, o.n_groups()),
        next(static_cast<int>(s.size()), x.p, o.n_groups()), factor(x.p),
        gamma(VectorXd::Zero(x.p)), step(x.p), candidate(x.p), origin(x.p), events(n_events),
        floor(kInfoNoise * n_events * x.peak) {}
  void evaluate(const VectorXd& at, CoxLikelihood& L) {
    cox_partial_likelihood(status, X, at, order, sums, L);
  }
};

// Re-expresses the basis as z A^-T for the factored information I = A D A^T
// (A = R^-1 P^T L, from the scaled factor R I R = P^T L D L^T P), and gamma
// as A^T gamma: the linear predictor, and so every answer, stays, while the
// information at gamma becomes D, summed in the new basis without the
// cancellation that the small pivot of the old one carried.
void rebase(CoxFit& fit) {
  Design& X = fit.X;
  const Factor& f = fit.factor;
  const int n = static_cast<int>(fit.status.size()), p = X.p;
  Eigen::Map<MatrixXd> z_t(X.z.data(), p, n);  // z transposed, in place
  z_t = f.root.asDiagonal() * z_t;
  z_t = f.ldlt.transpositionsP() * z_t;
  f.ldlt.matrixL().solveInPlace(z_t);
  MatrixXd to_beta_t = f.root.asDiagonal() * X.to_beta.transpose();
  to_beta_t = f.ldlt.transpositionsP() * to_beta_t;
  f.ldlt.matrixL().solveInPlace(to_beta_t);
  X.to_beta = to_beta_t.transpose();
  VectorXd g = f.ldlt.transpositionsP() * fit.gamma.cwiseQuotient(f.root);
  fit.gamma = f.ldlt.matrixU() * g;
  X.peak = z_t.colwise().squaredNorm().maxCoeff();
  fit.floor = kInfoNoise * fit.events * X.peak;
}

// Factors the current information into fit.factor, first re-expressing the
// basis (once per Newton run) where a pivot below kRebasePivot shows that the
// basis barely tells two of its directions apart in the information's metric.
// False when a direction carries no information beyond rounding.
bool factor_current(CoxFit& fit) {
  double pivot = factor_information(fit.current.information, fit.floor, fit.factor);
  if (pivot < kRebasePivot && fit.rebases_left > 0) {  // false for NaN
    --fit.rebases_left;
    rebase(fit);
    fit.evaluate(fit.gamma, fit.current);
    if (!fit.current.valid) return false;
    pivot = factor_information(fit.current.information, fit.floor, fit.factor);
  }
  return pivot > kPivotFloor;  // false for NaN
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

enum class Run { converged, exhausted, refused };

// Newton's method from the current gamma until an accepted step changes the
// log likelihood by at most kLoglikTolerance, or kMaxSteps steps.
Run newton(CoxFit& fit) {
  fit.rebases_left = 1;
  for (int steps = 0; steps < kMaxSteps; ++steps) {
    if (!factor_current(fit)) return Run::refused;
    if (!newton_step(fit)) return Run::refused;
    const double loglik = fit.current.loglik;
    if (std::fabs(fit.last_gain) <= (std::fabs(loglik) + 1) * kLoglikTolerance)
      return Run::converged;
  }
  return Run::exhausted;
}

// Whether the converged fit closed in on its maximum quadratically: the gain
// that one more Newton step (in fit.step) promises, half of score' step, is a
// vanishing share of the last step's gain, or below the log likelihood's
// rounding.
bool quadratic_close(const CoxFit& fit) {
  const double promised = 0.5 * fit.current.score.dot(fit.step);
  const double noise = kLoglikNoise * (1 + std::fabs(fit.current.loglik));
  return promised <= std::max(kGainShare * fit.last_gain, noise);
}

// Follows the ray from gamma along fit.step with lengths 1, 2, 4, ... times
// the step while the log likelihood rises beyond rounding, moving gamma to its
// best point. True when the likelihood has a maximum further out: it rose by
// more than the convergence tolerance, with a rise that grew from one doubling
// to the next (a pull that does not fade with distance). Towards separation
// the rises shrink from the first doubling on, as the likelihood flattens
// towards its bound.
bool rises_further_out(CoxFit& fit) {
  const double start = fit.current.loglik;
  const double slack = kLoglikNoise * (1 + std::fabs(start));
  fit.origin = fit.gamma;
  double length = 1, last_rise = 0;
  bool grew = false;
  for (int k = 0; k < kMaxDoublings; ++k, length *= 2) {
    fit.candidate = fit.origin + length * fit.step;
    fit.evaluate(fit.candidate, fit.next);
    if (!fit.next.valid) break;
    const double rise = fit.next.loglik - fit.current.loglik;
    if (!(rise > slack)) break;  // flat, past the ray's maximum, or NaN
    grew = grew || (k > 0 && rise > last_rise);
    last_rise = rise;
    fit.gamma.swap(fit.candidate);
    std::swap(fit.current, fit.next);
  }
  const double gained = fit.current.loglik - start;
  return grew && gained > kLoglikTolerance * (1 + std::fabs(fit.current.loglik));
}

// Newton's method from gamma = 0 to a finite maximum, through at most
// kMaxProbes crawls; false when there is none to report. Leaves the final
// information factored.
bool fit_maximum(CoxFit& fit) {
  for (int probes = 0;; ++probes) {
    const Run run = newton(fit);
    if (run == Run::refused) return false;
    if (!factor_current(fit)) return false;
    solve(fit.factor, fit.current.score, fit.step);
    if (run == Run::converged && quadratic_close(fit)) return true;
    if (probes == kMaxProbes || !rises_further_out(fit)) return false;
  }
}

// Martingale residuals from the final evaluation: each tie group hands out its
// Efron hazard increment, in full to the censored subjects of the group and
// weighted by (1 - k/m) to its events. The cumulative hazard is kept relative
// to the weight of the current group's reference subject, whose linear
// predictor only falls with time, so it overflows at no spread.
std::vector<double> martingale_residuals(const std::vector<int>& status, const Design& X,
                                         const VectorXd& gamma, const CoxLikelihood& L,
                                         const TimeOrder& order) {
  std::vector<double> out(order.order.size());
  double H = 0;  // hazard of the earlier groups
  for (int g = 0; g < order.n_groups(); ++g) {
    if (g > 0 && L.reference[g] != L.reference[g - 1])
      H *= std::exp(log_weight(X, L.reference[g], L.reference[g - 1], gamma));
    for (int pos = order.group_start[g]; pos < order.group_start[g + 1]; ++pos) {
      const int i = order.order[pos];
      out[i] = status[i] - (H + (status[i] != 0 ? L.event_hazard[g] : L.hazard[g])) * L.w[pos];
    }
    H += L.hazard[g];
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
  const int events = static_cast<int>(n - std::count(status.begin(), status.end(), 0));
  CoxFit fit(status, X, order, events);
  fit.evaluate(fit.gamma, fit.current);
  if (!fit.current.valid) return refused;

  CoxResult out;
  if (p > 0) {
    if (!fit_maximum(fit)) return refused;
    if (!report_coefficients(fit, out)) return refused;
  }
  out.ok = true;
  out.loglik = fit.current.loglik;
  out.martingale = martingale_residuals(status, X, fit.gamma, fit.current, order);
  return out;
}

}  // namespace raravuzi
