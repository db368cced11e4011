// The survival test: a score test of the per-image estimates on the patients'
// survival score, and the hazard ratio of the patients' shrunken estimates.
#include "stats/survival_test.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "stats/cox.h"
#include "stats/design_tests.h"

namespace raravuzi {

namespace {

// At least this many distinct patients must have a finite score and at least one row, or the test
// stops with reason "fewer_than_10_patients".
constexpr int kMinPatients = 10;
// The largest shrinkage factor tau2 / (1 / den + tau2) over the patients must reach this value, or
// the hazard results are set to NaN while the score results stand.
constexpr double kMinReliability = 0.01;

void hazard_unavailable(SurvivalResult& r) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  r.log_hr_sd = r.hr_sd = r.hr_se = r.hr_p = r.log_hr_unit = nan;
}

// The design matrix, row-major, from its columns (one value per kept row each).
std::vector<double> design_of(const std::vector<const std::vector<double>*>& columns) {
  // All columns must have the length of the first one; for example, columns {ones, s} over three
  // rows give {1, s0, 1, s1, 1, s2}.
  const std::size_t p = columns.size(), J = columns[0]->size();
  std::vector<double> out(J * p);
  for (std::size_t i = 0; i < J; ++i)
    for (std::size_t j = 0; j < p; ++j) out[i * p + j] = (*columns[j])[i];
  return out;
}

}  // namespace

SurvivalResult survival_test(const ImageRows& rows, const std::vector<int>& unit, int n_units,
                             const std::vector<double>& score, const std::vector<double>& time,
                             const std::vector<int>& status, const std::vector<double>& covariate) {
  SurvivalResult out;
  const bool adjusted = !covariate.empty();

  // Rows of patients with a finite score, with the score and covariate of each.
  ImageRows kept;
  std::vector<int> kept_unit;
  std::vector<double> s, c;
  for (std::size_t r = 0; r < rows.O.size(); ++r) {
    const int g = unit[r];
    if (!std::isfinite(score[g])) continue;
    kept.img.push_back(rows.img[r]);
    kept.O.push_back(rows.O[r]);
    kept.E.push_back(rows.E[r]);
    kept.n.push_back(rows.n[r]);
    kept.v.push_back(rows.v[r]);
    kept_unit.push_back(g);
    s.push_back(score[g]);
    if (adjusted) c.push_back(covariate[r]);
  }
  if (kept.O.empty()) {
    out.reason = "fewer_than_10_patients";
    return out;
  }
  // Centring the covariate makes the intercept of the adjusted fits the level at the mean
  // covariate, and makes u * c remove only the covariate's deviation.
  if (adjusted) {
    double sum = 0;
    for (double v : c) sum += v;
    const double mean = sum / static_cast<double>(c.size());
    for (double& v : c) v -= mean;
  }
  // Patients are listed in ascending code order, so z, t and st below line up index by index.
  std::vector<char> present(static_cast<std::size_t>(n_units), 0);
  for (int g : kept_unit) present[g] = 1;
  std::vector<int> patients;
  for (int g = 0; g < n_units; ++g)
    if (present[g]) patients.push_back(g);
  if (static_cast<int>(patients.size()) < kMinPatients) {
    out.reason = "fewer_than_10_patients";
    return out;
  }

  const std::vector<double> ones(kept.O.size(), 1.0);
  DesignResult slope = design_test(kept, kept_unit, n_units, design_of({&ones, &s}), 2, {0, 1}, -1);
  if (!slope.ok) {
    out.reason = slope.reason;
    return out;
  }
  if (adjusted) {
    // A refused adjusted test leaves the unadjusted one standing.
    DesignResult a = design_test(kept, kept_unit, n_units, design_of({&ones, &s, &c}), 3,
                                 {0, 1, 0}, slope.tau2);
    // The adjusted fit starts from the unadjusted tau2 and replaces the unadjusted result only if
    // it succeeds.
    if (a.ok) slope = std::move(a);
  }
  // From here on the score results stand even when the hazard part later fails.
  out.ok = true;
  out.score_coef = slope.estimate;
  out.score_se = slope.se;
  out.score_df = slope.df;
  out.score_p = slope.p;

  // The intercept-only fit gives the pooled level theta0 and the tau2 used for shrinkage; if it
  // fails, theta0 is 0 and the estimates are not shrunk.
  const DesignResult level = design_test(kept, kept_unit, n_units, ones, 1, {1}, -1);
  double theta0 = level.ok ? level.theta[0] : 0, u = 0;
  if (adjusted && level.ok) {
    const DesignResult a =
        design_test(kept, kept_unit, n_units, design_of({&ones, &c}), 2, {1, 0}, level.tau2);
    if (a.ok) {
      theta0 = a.theta[0];
      u = a.theta[1];
    }
  }
  out.tau2 = level.tau2;
  const double tau2 = level.tau2;

  // Inverse-variance weighted patient means of the estimates, less u * c.
  std::vector<double> num(static_cast<std::size_t>(n_units), 0.0), den(num);
  // num / den is the mean of (O - E) / n - u * c weighted by n^2 / v; for example, O = 5, E = 3, n
  // = 2, v = 4 and u = 0 add 1 to num and 1 to den, so z = 1.
  for (std::size_t r = 0; r < kept.O.size(); ++r) {
    const double n = kept.n[r], v = kept.v[r], cr = adjusted ? c[r] : 0;
    num[kept_unit[r]] += (kept.O[r] - kept.E[r] - n * u * cr) * n / v;
    den[kept_unit[r]] += n * n / v;
  }
  // With tau2 = 0.01 and den = 1 for every patient, the factor is about 0.0099, below
  // kMinReliability, so no hazard is reported.
  double reliability = 1;
  if (level.ok) {
    reliability = 0;
    for (int g : patients) reliability = std::max(reliability, tau2 / (1 / den[g] + tau2));
  }
  if (reliability < kMinReliability) {
    hazard_unavailable(out);
    return out;
  }

  std::vector<double> z, t, x;
  std::vector<int> st;
  for (int g : patients) {
    double zg = num[g] / den[g];
    // This shrinks each patient mean toward theta0 by the factor used in the reliability check.
    if (level.ok) zg = tau2 / (1 / den[g] + tau2) * (zg - theta0) + theta0;
    z.push_back(zg);
    t.push_back(time[g]);
    st.push_back(status[g]);
  }
  double sum = 0;
  for (double v : z) sum += v;
  const double mean = sum / static_cast<double>(z.size());
  double ss = 0;
  for (double v : z) ss += (v - mean) * (v - mean);
  // Dividing by z.size() - 1 is safe here, since at least 10 patients remain.
  const double sd = std::sqrt(ss / static_cast<double>(z.size() - 1));
  // The negated comparison also catches a NaN sd; the tolerance scales with the size of the mean.
  if (!(sd > (std::fabs(mean) + 1) * 1e-12)) {
    hazard_unavailable(out);
    return out;
  }
  for (double v : z) x.push_back((v - mean) / sd);
  const CoxResult fit = cox_fit(t, st, x, 1);
  if (!fit.ok) {
    hazard_unavailable(out);
    return out;
  }
  out.log_hr_sd = fit.beta[0];
  out.hr_sd = std::exp(fit.beta[0]);
  out.hr_se = fit.se[0];
  out.hr_p = fit.p[0];
  // Since x = (z - mean) / sd, dividing by sd turns the per-SD log hazard ratio into one per unit
  // of z.
  out.log_hr_unit = fit.beta[0] / sd;
  return out;
}

}  // namespace raravuzi
