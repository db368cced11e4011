// R bindings of the unit-level excess test and the functions around it. Rows
// arrive as any list with the five row columns; unit and group codes are
// checked here before a test indexes its per-unit tables with them.
#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/size_checks.h"
#include "stats/excess_test.h"
#include "bindings/image_rows_r.h"
#include "shared/r/r_calls.h"
#include "bindings/row_checks.h"

namespace {

using raravuzi::named_list;
using raravuzi::r_flag;
using raravuzi::r_scalar;

// Copies the codes unchanged, so the 0-based codes checked by the callers reach the core as they
// are.
std::vector<int> codes(const Rcpp::IntegerVector& x) { return std::vector<int>(x.begin(), x.end()); }

// Wraps a core vector as an R numeric vector of the same length.
Rcpp::NumericVector numeric(const std::vector<double>& x) {
  return raravuzi::r_vector<Rcpp::NumericVector>(x);
}

// Every field of ExcessResult goes to R under its own name: the scalar fields become length-one
// vectors and the per-unit tables become numeric vectors.
Rcpp::List excess_result_list(const raravuzi::ExcessResult& r) {
  return named_list({{"ok", r_flag(r.ok)},
                     {"reason", raravuzi::r_string(r.reason)},
                     {"coef_ref", r_scalar(r.coef_ref)},
                     {"coef_comp", r_scalar(r.coef_comp)},
                     {"difference", r_scalar(r.difference)},
                     {"se", r_scalar(r.se)},
                     {"df", r_scalar(r.df)},
                     {"p", r_scalar(r.p)},
                     {"tau2", r_scalar(r.tau2)},
                     {"influence", numeric(r.influence)},
                     {"unit_summary", numeric(r.unit_summary)},
                     {"unit_info", numeric(r.unit_info)},
                     {"image_weight", numeric(r.image_weight)},
                     {"n_eff", numeric(r.n_eff)},
                     {"n_units", numeric(r.n_units)}});
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List stats_test_rules(SEXP allocation) {
  // The allocation flag selects the rules, while min_n_eff is a fixed 3 here whatever the flag
  // says.
  const raravuzi::TestRules rules = raravuzi::test_rules(raravuzi::flag(allocation, "allocation"));
  return named_list({{"pooled_dispersion", r_flag(rules.pooled_dispersion)},
                     {"min_effective_units", r_flag(rules.min_effective_units)},
                     {"min_n_eff", r_scalar(3.0)}});
}

// [[Rcpp::export]]
Rcpp::List stats_image_heterogeneity_rows(SEXP rows, Rcpp::IntegerVector unit) {
  // The rows are checked for equal column lengths before the unit codes, so a malformed row list
  // is reported first.
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  raravuzi::check_unit_codes(unit);
  // Filled by the core, and returned to R as the tau2_image attribute of the returned frame.
  double tau2 = 0;
  Rcpp::List out = raravuzi::image_rows_frame(raravuzi::image_heterogeneity_rows(r, codes(unit), &tau2));
  raravuzi::set_attr(out, "tau2_image", r_scalar(tau2));
  return out;
}

// [[Rcpp::export]]
Rcpp::IntegerVector stats_informative_units(SEXP rows, Rcpp::IntegerVector unit,
                                            Rcpp::IntegerVector group, int n_groups) {
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  // A negative n_groups is refused before the allocation estimate uses it as a count.
  raravuzi::nonnegative_count(n_groups, "n_groups");
  raravuzi::check_unit_codes(unit);
  raravuzi::check_group_codes(group);
  // A result of n_groups values, in the core and again in R.
  return raravuzi::allocating("n_groups", "a result", n_groups, 2 * sizeof(int), [&] {
    const std::vector<int> c = raravuzi::informative_units(r, codes(unit), codes(group), n_groups);
    return raravuzi::r_vector<Rcpp::IntegerVector>(c);
  });
}

// [[Rcpp::export]]
Rcpp::NumericVector stats_effective_units(SEXP rows, Rcpp::IntegerVector unit,
                                          Rcpp::IntegerVector group, int n_groups, double tau2) {
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  raravuzi::nonnegative_count(n_groups, "n_groups");
  raravuzi::check_unit_codes(unit);
  raravuzi::check_group_codes(group);
  // Same checks and size estimate as stats_informative_units, with two doubles per group; tau2 is
  // passed through unchecked.
  return raravuzi::allocating("n_groups", "a result", n_groups, 2 * sizeof(double), [&] {
    return numeric(raravuzi::effective_units(r, codes(unit), codes(group), n_groups, tau2));
  });
}

// [[Rcpp::export]]
Rcpp::List stats_excess_test(SEXP rows, Rcpp::IntegerVector unit, Rcpp::IntegerVector group,
                             int n_units, SEXP random, std::string variance, SEXP pooled) {
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  raravuzi::nonnegative_count(n_units, "n_units");
  // random and pooled must each be a single flag, and a bad value stops here, before the rows are
  // compared with unit and group.
  const bool estimate_tau2 = raravuzi::flag(random, "random");
  const bool pool = raravuzi::flag(pooled, "pooled");
  // The test itself reads unit and group by row without checking.
  const R_xlen_t n_rows = static_cast<R_xlen_t>(r.O.size());
  // For example, three rows with two unit codes are refused before any code is read.
  if (unit.size() != n_rows || group.size() != n_rows)
    raravuzi::refuse("excess_test: one unit and group per row");
  raravuzi::check_unit_codes(unit);
  raravuzi::check_group_codes(group);
  // Only rows with a nonnegative group are bounded by n_units. With n_units 4, unit 4 in group 1
  // is refused with its 1-based position, while the same unit in group -1 passes this loop.
  for (R_xlen_t i = 0; i < n_rows; ++i)
    if (group[i] >= 0 && unit[i] >= n_units)
      raravuzi::refuse("unit has a code outside [0, n_units) at position " +
                       std::to_string(i + 1));
  // Any string other than hartung_knapp, misspellings included, selects the standard variance
  // without an error.
  const raravuzi::Variance v = variance == "hartung_knapp" ? raravuzi::Variance::hartung_knapp
                                                           : raravuzi::Variance::standard;
  // influence, unit_summary and unit_info: n_units values each, in the core
  // and again in R.
  const std::uint64_t count = 3 * static_cast<std::uint64_t>(n_units);
  // The count is formed in 64 bits, so three times a large n_units cannot overflow an int; n_units
  // 1000 is checked as 3000 values of 16 bytes each.
  return raravuzi::allocating("n_units", "a result", count, 2 * sizeof(double), [&] {
    return excess_result_list(
        raravuzi::excess_test(r, codes(unit), codes(group), n_units, estimate_tau2, v, pool));
  });
}
