// Profiled REML fit of the weighted random-intercept model, on the workspace
// of lmer_workspace.cpp. For group g the marginal covariance is
// sigma^2 (W_g^-1 + lambda 1 1'), whose inverse is W_g - c_g (W_g 1)(W_g 1)'
// with c_g = lambda / (1 + lambda n_g). Writing each row as its group's
// weighted mean plus a deviation, X'V^-1 X is the pooled within-group cross
// product plus sum_g n_g / (1 + lambda n_g) xbar_g xbar_g', a sum of positive
// parts; X'V^-1 y and y'V^-1 y likewise.
#include "fitters/core/lmer_reml.h"

#include <algorithm>
#include <limits>

#include "shared/eigen.h"
#include "shared/one_d_search.h"

namespace raravuzi {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using Eigen::Index;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;
using ConstVecMap = Eigen::Map<const Eigen::VectorXd>;
using ConstColMap = Eigen::Map<const Eigen::MatrixXd>;

// The residual sum of squares is y'V^-1 y less the part the design takes,
// so it carries rounding of order 1e-16 of y'V^-1 y; at or below this
// fraction of it, its logarithm is not resolved (a response the design and
// the groups fit exactly).
constexpr double kRssResolution = 1e-10;

// The largest Newton step in lambda, relative to lambda, taken to polish the
// search's optimum: the search leaves theta within about 1e-8 of it, so a
// larger step means the quadratic model is not to be trusted there.
constexpr double kPolishStep = 1e-6;

// Factors above this are folded into the exponent of the running product,
// which then stays far inside the range of double after any one more factor
// (each below 2^500 while lambda n is).
constexpr double kProductFold = 0x1p500;

// The theta grid: 0, then kGridPowers powers of ten from 10^kGridFirstExponent
// in steps of kGridStep in the exponent (10^-4 .. just below 10^4), fine
// enough that the bracket around its best value holds one minimum of the
// criteria met in practice.
constexpr int kGridPowers = 161;
constexpr double kGridFirstExponent = -4.0;
constexpr double kGridStep = 0.05;

// Where the grid favours 0, the criterion is probed at this fraction of the
// first positive grid value (10^-7): a fall there means an optimum inside
// (0, 10^-4) for Brent to find.
constexpr double kProbeFraction = 1e-3;

// Brent's tolerance on theta: this fraction of the bracket's right end, and
// not below kBrentFloor times it, so that an optimum near 0 is not
// searched below the digits theta can show.
constexpr double kBrentRelative = 1e-10;
constexpr double kBrentFloor = 1e-8;

// The group weights of the criterion at lambda, h_g = n_g / (1 + lambda n_g),
// and sum_g log1p(lambda n_g) as the logarithm of the product of the factors
// 1 + lambda n_g: one logarithm per evaluation rather than one per group.
// The rounding of each 1 + lambda n_g is carried beside the product, so that
// factors near 1 keep the digits of lambda n_g; that of the products adds up
// to G ulps, below the rounding of (N - p) log(rss). The sum of log1p where a
// factor is not above 0 (a NaN sum) or is too large to keep the product in
// range.
double group_log_det(const std::vector<double>& group_w, double lambda, Eigen::VectorXd& h) {
  double prod = 1.0, rel = 0.0;
  int expo = 0;
  bool plain = true;
  for (std::size_t g = 0; g < group_w.size(); ++g) {
    const double n = group_w[g];
    const double x = lambda * n;
    const double f = 1.0 + x;
    const double inv_f = 1.0 / f;
    const double back = f - 1.0;
    rel += ((1.0 - (f - back)) + (x - back)) * inv_f;  // 1 + x less f, exactly, over f
    prod *= f;
    plain = plain && f > 0.0 && f < kProductFold;
    if (prod > kProductFold) {
      int e = 0;
      prod = std::frexp(prod, &e);
      expo += e;
    }
    h(static_cast<Index>(g)) = n * inv_f;
  }
  if (plain && std::isfinite(rel))
    return std::log(prod) + std::log1p(rel) + static_cast<double>(expo) * std::log(2.0);
  double log_v = 0.0;
  for (const double n : group_w) log_v += std::log1p(lambda * n);
  return log_v;
}

// Scratch of the criterion, sized once per fit and reused by every
// evaluation.
struct CriterionScratch {
  Eigen::MatrixXd a;         // p x p: X'V^-1 X (lower triangle), then its Cholesky factor
  Eigen::VectorXd b;         // p: X'V^-1 y
  Eigen::VectorXd h;         // G: the group weights
  Eigen::MatrixXd weighted;  // G x p: h_g times group g's means
};

CriterionScratch criterion_scratch(const LmerWorkspace& ws) {
  CriterionScratch c;
  c.a.resize(ws.n_coef, ws.n_coef);
  c.b.resize(ws.n_coef);
  c.h.resize(ws.n_groups);
  c.weighted.resize(ws.n_groups, ws.n_coef);
  return c;
}

double working_criterion(const LmerWorkspace& ws, double theta_w, CriterionScratch& c) {
  if (!ws.usable) return kInf;
  const Index p = ws.n_coef, n_g = ws.n_groups;
  const double log_v = group_log_det(ws.group_w, theta_w * theta_w, c.h);
  const ConstColMap means(ws.group_mean_x.data(), n_g, p);
  const ConstVecMap ybar(ws.group_mean_y.data(), n_g);
  c.a = ConstRowMap(ws.within_xx.data(), p, p);
  c.b = ConstVecMap(ws.within_xy.data(), p);
  // Eigen's products read the data of an empty operand, which has none.
  if (p > 0 && n_g > 0) {
    // The lower triangle of sum_g h_g zbar_g zbar_g', each element one dot
    // product of two columns over the groups: with G far above p this beats
    // a packed product, which copies both operands at every evaluation.
    // h_g times the means column by column: on fits of 3 columns in 40
    // groups some 5% of the fit's time faster than Eigen's product with a
    // diagonal.
    for (Index j = 0; j < p; ++j)
      c.weighted.col(j).array() = c.h.array() * means.col(j).array();
    c.a.triangularView<Eigen::Lower>() += means.transpose().lazyProduct(c.weighted);
    c.b.noalias() += c.weighted.transpose() * ybar;
  }
  const double s = ws.within_yy + c.h.dot(ybar.cwiseAbs2());
  // Eigen's in-place Cholesky, without the matrix norm that its LLT class
  // adds for a condition estimate the criterion never asks for: -1 when
  // every pivot is above 0.
  if (Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(c.a) != -1) return kInf;
  const double log_det = 2.0 * c.a.diagonal().array().log().sum();
  if (!std::isfinite(log_det)) return kInf;  // a NaN pivot, which the factorisation passes
  if (p > 0) c.a.triangularView<Eigen::Lower>().solveInPlace(c.b);
  const double rss = s - c.b.squaredNorm();
  if (!(rss > kRssResolution * s)) return kInf;
  return log_det + log_v + static_cast<double>(ws.n_obs - ws.n_coef) * std::log(rss);
}

}  // namespace

double working_criterion(const LmerWorkspace& ws, double theta_w) {
  CriterionScratch c = criterion_scratch(ws);
  return working_criterion(ws, theta_w, c);
}

double reml_criterion(const LmerWorkspace& ws, double theta) {
  return working_criterion(ws, theta * std::sqrt(ws.weight_mean)) + ws.log_det_offset;
}

namespace {

// The grid's powers of ten by repeated addition of the exponent; the scan
// past the grid's end goes on with the same steps.
struct GridSteps {
  double e = kGridFirstExponent;
  double next() {
    const double theta = std::pow(10.0, e);
    e += kGridStep;
    return theta;
  }
};

std::vector<double> theta_grid(GridSteps& steps) {
  std::vector<double> grid;
  grid.reserve(kGridPowers + 1);
  grid.push_back(0.0);
  for (int k = 0; k < kGridPowers; ++k) grid.push_back(steps.next());
  return grid;
}

}  // namespace

std::vector<double> reml_theta_grid() {
  GridSteps steps;
  return theta_grid(steps);
}

std::size_t first_minimum(const std::vector<double>& values) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < values.size(); ++k)
    if (values[k] < values[best]) best = k;
  return best;
}

RemlTheta reml_theta(const LmerWorkspace& ws) {
  CriterionScratch scratch = criterion_scratch(ws);
  const auto d = [&ws, &scratch](double theta) { return working_criterion(ws, theta, scratch); };
  GridSteps steps;
  std::vector<double> grid = theta_grid(steps);
  std::vector<double> values(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) values[k] = d(grid[k]);
  std::size_t k = first_minimum(values);
  RemlTheta out;
  if (!std::isfinite(values[k])) return out;
  // A best value at the grid's end is no optimum: go on in the same steps
  // while the criterion falls, so that the bracket holds the optimum.
  while (k + 1 == grid.size()) {
    const double theta = steps.next();
    grid.push_back(theta);
    values.push_back(d(theta));
    if (!(values.back() < values[k])) break;
    k = grid.size() - 1;
    if (theta > kThetaCeiling) return out;
  }
  // Next to a criterion the arithmetic cannot resolve, the optimum may lie
  // beyond it.
  if (k >= 1 && !(std::isfinite(values[k - 1]) && std::isfinite(values[k + 1]))) return out;
  out.ok = true;
  double lower, upper;
  if (k >= 1) {
    lower = grid[k - 1];
    upper = grid[k + 1];
  } else {
    if (!(d(kProbeFraction * grid[1]) < values[0])) return out;
    lower = 0.0;
    upper = grid[1];
  }
  const double tol = std::max(kBrentFloor, upper) * kBrentRelative;
  const double theta = brent_minimise(d, lower, upper, tol);
  const double d_theta = d(theta);
  if (d_theta < d(0.0))
    out.theta = theta;
  else if (std::isnan(d_theta))
    out.theta = grid[k];  // a NaN criterion is never an optimum
  return out;
}

namespace {

// Z'H Z, Z'H e and e'H e over the groups' means for a diagonal H of group
// coefficients: the between-group parts of the criterion's quadratics and of
// their derivatives in lambda.
struct Quadratics {
  Eigen::MatrixXd a;  // p x p
  Eigen::VectorXd b;  // p
  double s = 0.0;
};

Quadratics between(const LmerWorkspace& ws, const Eigen::VectorXd& coef) {
  const Index p = ws.n_coef;
  const ConstColMap means(ws.group_mean_x.data(), ws.n_groups, p);
  const ConstVecMap ybar(ws.group_mean_y.data(), ws.n_groups);
  Quadratics q;
  q.a = Eigen::MatrixXd::Zero(p, p);
  q.b = Eigen::VectorXd::Zero(p);
  q.s = coef.dot(ybar.cwiseAbs2());
  if (p == 0 || ws.n_groups == 0) return q;  // Eigen's products read an empty operand's data
  const Eigen::MatrixXd weighted = coef.asDiagonal() * means;
  // As in the criterion: the lower triangle as dot products over the groups.
  q.a.triangularView<Eigen::Lower>() = means.transpose().lazyProduct(weighted);
  q.a = q.a.selfadjointView<Eigen::Lower>();
  q.b.noalias() = weighted.transpose() * ybar;
  return q;
}

// What the estimates and their derivatives at one theta of the working
// problem need.
struct RemlSummary {
  bool ok = false;
  Eigen::VectorXd beta;  // on the basis
  Eigen::MatrixXd ainv;  // (X'V^-1 X)^-1
  Eigen::MatrixXd m;     // ainv times the derivative of X'V^-1 X in lambda
  double rss = 0.0, rss1 = 0.0, sigma2 = 0.0, sigma = 0.0, df = 0.0;
  double d1 = 0.0, d2 = 0.0;  // first and second derivatives of the deviance in lambda
  double newton = 0.0;        // a Newton step in lambda on the profiled criterion; NaN if none
};

RemlSummary reml_summary(const LmerWorkspace& ws, double theta) {
  const Index p = ws.n_coef;
  const double lambda = theta * theta;
  const Eigen::VectorXd n = ConstVecMap(ws.group_w.data(), ws.n_groups);
  const Eigen::ArrayXd h = n.array() / (1.0 + lambda * n.array());
  // A group's weight h = n/(1 + lambda n) has derivatives -h^2 and 2 h^3 in
  // lambda; the within parts do not move.
  Quadratics q = between(ws, h.matrix());
  q.a += ConstRowMap(ws.within_xx.data(), p, p);
  q.b += ConstVecMap(ws.within_xy.data(), p);
  q.s += ws.within_yy;
  const Quadratics q1 = between(ws, -h.square().matrix());
  const Quadratics q2 = between(ws, 2.0 * h.cube().matrix());
  RemlSummary r;
  const Eigen::LLT<Eigen::MatrixXd> llt(q.a);
  if (llt.info() != Eigen::Success) return r;
  r.ainv = llt.solve(Eigen::MatrixXd::Identity(p, p));
  r.beta = r.ainv * q.b;
  r.rss = q.s - q.b.dot(r.beta);
  if (!(r.rss > 0.0)) return r;
  const Eigen::VectorXd a1beta = q1.a * r.beta;
  const Eigen::VectorXd beta1 = r.ainv * (q1.b - a1beta);
  r.rss1 = q1.s - 2.0 * q1.b.dot(r.beta) + r.beta.dot(a1beta);
  const double rss2 = q2.s - 2.0 * q2.b.dot(r.beta) - 2.0 * q1.b.dot(beta1) +
                      r.beta.dot(q2.a * r.beta) + 2.0 * a1beta.dot(beta1);
  r.m = r.ainv * q1.a;
  const double tr1 = r.m.trace();
  const double tr2 = r.ainv.cwiseProduct(q2.a).sum();          // both symmetric
  const double tr3 = r.m.cwiseProduct(r.m.transpose()).sum();  // tr(M M)
  r.df = static_cast<double>(ws.n_obs - ws.n_coef);
  r.sigma2 = r.rss / r.df;
  r.sigma = std::sqrt(r.sigma2);
  r.d1 = tr1 + h.sum() + r.rss1 / r.sigma2;
  r.d2 = tr2 - h.square().sum() - tr3 + rss2 / r.sigma2;
  const double curvature = r.d2 - r.rss1 * r.rss1 / (r.sigma2 * r.sigma2 * r.df);
  r.newton = curvature > 0.0 ? -r.d1 / curvature : std::numeric_limits<double>::quiet_NaN();
  r.ok = true;
  return r;
}

// The criterion is resolved to about 1e-16 of its size, which leaves the
// search's theta some 1e-8 (relative) from the optimum; its derivative is
// resolved far better, so one Newton step on the profiled criterion in
// lambda, if it is small (kPolishStep), polishes theta. theta itself where
// no such step is taken.
double polished_theta(const RemlSummary& r, double theta) {
  const double lambda = theta * theta;
  const bool small = std::fabs(r.newton) <= kPolishStep * lambda;
  if (!(theta > 0.0) || !small || !(lambda + r.newton > 0.0)) return theta;
  return std::sqrt(lambda + r.newton);
}

// A matrix as the row-major values design_matrix reads.
std::vector<double> row_major(const RowMatrix& a) {
  return std::vector<double>(a.data(), a.data() + a.size());
}

// The fit at the working problem's theta in the units of the given one:
// theta = theta_w / sqrt(m), sigma = sigma_w s sqrt(m), so d/dtheta =
// sqrt(m) d/dtheta_w and d/dsigma = d/dsigma_w / (s sqrt(m)). Each sigma term
// is formed from rss / sigma^2 (= df) so that none overflows.
LmerFit in_given_units(const LmerWorkspace& ws, double theta, const RemlSummary& r) {
  const double lambda = theta * theta;
  const double h_tt = 2.0 * r.d1 + 4.0 * lambda * r.d2;
  const double h_ts = -4.0 * theta * (r.rss1 / r.sigma2) / r.sigma;
  const double h_ss = (6.0 * (r.rss / r.sigma2) - 2.0 * r.df) / r.sigma2;
  const double root_m = std::sqrt(ws.weight_mean);
  const double s = ws.response_scale;
  LmerFit fit;
  fit.ok = true;
  fit.beta =
      design_coefficients(ws, std::vector<double>(r.beta.data(), r.beta.data() + r.beta.size()));
  fit.theta = theta / root_m;
  fit.sigma = r.sigma * s * root_m;
  fit.hessian[0] = h_tt * ws.weight_mean;
  fit.hessian[1] = h_ts / s;
  fit.hessian[2] = fit.hessian[1];
  fit.hessian[3] = h_ss / s / s / ws.weight_mean;
  fit.vcov = design_matrix(ws, row_major(r.sigma2 * r.ainv));
  const double d_theta = -2.0 * theta * r.sigma2 * root_m;
  fit.dvcov_theta = design_matrix(ws, row_major(d_theta * (r.m * r.ainv)));
  fit.dvcov_sigma = design_matrix(ws, row_major((2.0 * r.sigma / (s * root_m)) * r.ainv));
  return fit;
}

}  // namespace

std::vector<double> design_coefficients(const LmerWorkspace& ws, const std::vector<double>& u) {
  const Index p = ws.n_coef;
  std::vector<double> beta(ws.pilot);
  if (p == 0) return beta;  // Eigen's products read an empty operand's data
  Eigen::Map<Eigen::VectorXd>(beta.data(), p).noalias() +=
      ConstRowMap(ws.to_design.data(), p, p) * ConstVecMap(u.data(), p);
  return beta;
}

std::vector<double> design_matrix(const LmerWorkspace& ws, const std::vector<double>& m) {
  const Index p = ws.n_coef;
  const ConstRowMap t(ws.to_design.data(), p, p);
  std::vector<double> out(static_cast<std::size_t>(p * p));
  if (p == 0) return out;
  Eigen::Map<RowMatrix>(out.data(), p, p).noalias() =
      t * ConstRowMap(m.data(), p, p) * t.transpose();
  return out;
}

LmerFit lmer_fit(const LmerWorkspace& ws) {
  LmerFit fit;
  if (ws.n_obs <= ws.n_coef) return fit;  // no residual degrees of freedom
  if (!ws.usable || !ws.identified) return fit;
  const RemlTheta chosen = reml_theta(ws);
  if (!chosen.ok) return fit;
  double theta = chosen.theta;
  RemlSummary r = reml_summary(ws, theta);
  if (!r.ok) return fit;
  const double polished = polished_theta(r, theta);
  if (polished != theta) {
    theta = polished;
    r = reml_summary(ws, theta);
    if (!r.ok) return fit;
  }
  return in_given_units(ws, theta, r);
}

}  // namespace raravuzi
