// R bindings of the Cox fit and the survival test. Lengths, codes and the
// outcomes the cores would sort or count are checked here, naming the argument,
// before a core indexes with them.
#include <Rcpp.h>

#include <cmath>
#include <string>
#include <vector>

#include "stats/cox.h"
#include "stats/survival_test.h"
#include "bindings/image_rows_r.h"
#include "shared/r/r_calls.h"
#include "bindings/row_checks.h"

namespace {

using raravuzi::named_list;
using raravuzi::r_flag;
using raravuzi::r_scalar;
using raravuzi::r_string;

Rcpp::NumericVector numeric(const std::vector<double>& x) {
  return raravuzi::r_vector<Rcpp::NumericVector>(x);
}

// Formats a 1-based position, so i = 0 gives " at position 1".
std::string at(R_xlen_t i) { return " at position " + std::to_string(i + 1); }

// An NA status would count as an event coded -2^31, an NA or NaN time would
// leave the sort without an order.
void check_outcome(const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status) {
  // isnan catches both NaN and R's NA_real_, which is a NaN.
  for (R_xlen_t i = 0; i < time.size(); ++i)
    if (std::isnan(time[i])) raravuzi::refuse("time has an NA or NaN value" + at(i));
  for (R_xlen_t i = 0; i < status.size(); ++i)
    if (status[i] == NA_INTEGER) raravuzi::refuse("status has an NA value" + at(i));
}

// Longer vectors pass; only too few values are refused.
void check_at_least(R_xlen_t got, int want, const char* name) {
  if (got < want)
    raravuzi::refuse(std::string(name) + " must have at least n_units = " + std::to_string(want) +
                     " values, not " + std::to_string(got));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List stats_cox_fit(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                         Rcpp::NumericMatrix x) {
  // time sets n, and status and the rows of x must match it.
  const R_xlen_t n = time.size();
  raravuzi::check_length(status.size(), n, "status");
  if (x.nrow() != n)
    raravuzi::refuse("x must have " + std::to_string(n) + " rows, not " + std::to_string(x.nrow()));
  check_outcome(time, status);
  const int p = x.ncol();
  // Copies x row by row, at i*p + j.
  std::vector<double> xs(static_cast<std::size_t>(n) * p);
  for (R_xlen_t i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) xs[static_cast<std::size_t>(i) * p + j] = x(i, j);
  const raravuzi::CoxResult r =
      raravuzi::cox_fit(std::vector<double>(time.begin(), time.end()),
                        std::vector<int>(status.begin(), status.end()), xs, p);
  return named_list({{"ok", r_flag(r.ok)},
                     {"beta", numeric(r.beta)},
                     {"se", numeric(r.se)},
                     {"p", numeric(r.p)},
                     {"martingale", numeric(r.martingale)},
                     {"loglik", r_scalar(r.loglik)}});
}

// [[Rcpp::export]]
Rcpp::List stats_survival_test(SEXP rows, Rcpp::IntegerVector unit, int n_units,
                               Rcpp::NumericVector score, Rcpp::NumericVector time,
                               Rcpp::IntegerVector status, Rcpp::NumericVector covariate) {
  // O's length sets the row count that unit and covariate are checked against.
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  const R_xlen_t n_rows = static_cast<R_xlen_t>(r.O.size());
  raravuzi::nonnegative_count(n_units, "n_units");
  raravuzi::check_length(unit.size(), n_rows, "unit");
  // Every unit code must lie in [0, n_units).
  raravuzi::check_codes(unit.begin(), unit.size(), n_units, "unit");
  // score, time and status are indexed by unit code, so each needs at least n_units values; extra
  // values are allowed.
  check_at_least(score.size(), n_units, "score");
  check_at_least(time.size(), n_units, "time");
  check_at_least(status.size(), n_units, "status");
  // covariate is either empty or one value per row.
  raravuzi::check_optional_length(covariate.size(), n_rows, "covariate", "empty");
  // The design tests factor n n' tau2 + diag(v) per unit: v must be positive.
  for (R_xlen_t i = 0; i < n_rows; ++i)
    if (!(std::isfinite(r.n[i]) && r.n[i] > 0 && std::isfinite(r.v[i]) && r.v[i] > 0))
      raravuzi::refuse("rows: n and v must be finite and positive" + at(i));
  // Only units that enter the test need an outcome.
  for (int g = 0; g < n_units; ++g) {
    // A unit with a non-finite score is skipped, so its time or status may be NA.
    if (!std::isfinite(score[g])) continue;
    if (std::isnan(time[g]) || status[g] == NA_INTEGER)
      raravuzi::refuse("time and status must not be NA for unit " + std::to_string(g) +
                       ", which has a finite score");
  }
  const raravuzi::SurvivalResult s = raravuzi::survival_test(
      r, std::vector<int>(unit.begin(), unit.end()), n_units,
      std::vector<double>(score.begin(), score.end()), std::vector<double>(time.begin(), time.end()),
      std::vector<int>(status.begin(), status.end()),
      std::vector<double>(covariate.begin(), covariate.end()));
  // The test's fields are returned by name, with its ok flag and reason.
  return named_list({{"ok", r_flag(s.ok)},
                     {"reason", r_string(s.reason)},
                     {"score_coef", r_scalar(s.score_coef)},
                     {"score_se", r_scalar(s.score_se)},
                     {"score_df", r_scalar(s.score_df)},
                     {"score_p", r_scalar(s.score_p)},
                     {"log_hr_sd", r_scalar(s.log_hr_sd)},
                     {"hr_sd", r_scalar(s.hr_sd)},
                     {"hr_se", r_scalar(s.hr_se)},
                     {"hr_p", r_scalar(s.hr_p)},
                     {"log_hr_unit", r_scalar(s.log_hr_unit)},
                     {"tau2", r_scalar(s.tau2)}});
}
