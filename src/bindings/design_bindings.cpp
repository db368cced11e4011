// R bindings of the design tests: contrasts of a random-effects meta-regression
// of the image rows, one by one, several at once, jointly, and the two-group
// availability test. Shapes and codes are refused here, naming the argument,
// before a core reads a row past the end of a vector.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/size_checks.h"
#include "stats/design_tests.h"
#include "shared/r/checks.h"
#include "bindings/image_rows_r.h"
#include "shared/r/r_calls.h"
#include "bindings/row_checks.h"

namespace {

using raravuzi::named_list;
using raravuzi::r_flag;
using raravuzi::r_scalar;
using raravuzi::r_string;
using raravuzi::r_vector;

Rcpp::List design_result_list(const raravuzi::DesignResult& r) {
  return named_list({{"ok", r_flag(r.ok)},
                     {"reason", r_string(r.reason)},
                     {"theta", r_vector<Rcpp::NumericVector>(r.theta)},
                     {"estimate", r_scalar(r.estimate)},
                     {"se", r_scalar(r.se)},
                     {"df", r_scalar(r.df)},
                     {"p", r_scalar(r.p)},
                     {"tau2", r_scalar(r.tau2)},
                     {"influence", r_vector<Rcpp::NumericVector>(r.influence)}});
}

// One unit code per row, none NA or negative, and below n_units when the
// routine has one (n_units < 0: it has none).
std::vector<int> unit_codes(const Rcpp::IntegerVector& unit, R_xlen_t n_rows, int n_units) {
  raravuzi::check_length(unit.size(), n_rows, "unit");
  raravuzi::check_unit_codes(unit);
  if (n_units >= 0) raravuzi::check_codes(unit.begin(), unit.size(), n_units, "unit");
  // The fit holds a dense block per unit, quadratic in its rows.
  raravuzi::check_allocation("unit", "covariance blocks",
                             raravuzi::unit_block_values(unit.begin(), unit.size()),
                             sizeof(double));
  return std::vector<int>(unit.begin(), unit.end());
}

void check_design_rows(const Rcpp::NumericMatrix& design, R_xlen_t n_rows) {
  if (design.nrow() != n_rows)
    raravuzi::refuse("design must have " + std::to_string(n_rows) + " rows, not " +
                     std::to_string(design.nrow()));
  if (design.ncol() < 1) raravuzi::refuse("design must have at least one column");
}

// The first `cols` columns, row by row, refused when m has fewer.
std::vector<double> leading_columns(const Rcpp::NumericMatrix& m, int cols, const char* name) {
  if (m.ncol() < cols)
    raravuzi::refuse(std::string(name) + " must have at least " + std::to_string(cols) +
                     " columns, not " + std::to_string(m.ncol()));
  return raravuzi::row_major(m, cols);
}

int n_rows(const raravuzi::ImageRows& rows) { return static_cast<int>(rows.O.size()); }

// NaN would reach the fit as a covariance and come back as a statistical
// verdict ("singular_covariance") on what is a malformed argument.
double tau2_arg(double tau2) {
  if (std::isnan(tau2)) raravuzi::refuse("tau2 must be a number (below 0 to estimate it), not NaN");
  return tau2;
}

// Every result holds an influence vector of n_units values, in the core and
// again in R: refused before the first is allocated when they cannot fit.
template <class F>
auto sized_by_units(int n_units, std::uint64_t n_results, F&& f) -> decltype(f()) {
  const std::uint64_t count =
      raravuzi::saturating_product(static_cast<std::uint64_t>(n_units), n_results);
  return raravuzi::allocating("n_units", "a result", count, 2 * sizeof(double), std::forward<F>(f));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List stats_design_test(SEXP rows, Rcpp::IntegerVector unit, int n_units,
                             Rcpp::NumericMatrix design, Rcpp::NumericVector contrast,
                             double tau2) {
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  raravuzi::nonnegative_count(n_units, "n_units");
  const std::vector<int> codes = unit_codes(unit, n_rows(r), n_units);
  check_design_rows(design, n_rows(r));
  const int p = design.ncol();
  if (contrast.size() < p)
    raravuzi::refuse("contrast must have at least " + std::to_string(p) + " values, not " +
                     std::to_string(contrast.size()));
  const std::vector<double> X = leading_columns(design, p, "design");
  const std::vector<double> L(contrast.begin(), contrast.begin() + p);
  tau2_arg(tau2);
  return sized_by_units(n_units, 1, [&] {
    return design_result_list(raravuzi::design_test(r, codes, n_units, X, p, L, tau2));
  });
}

// [[Rcpp::export]]
Rcpp::List stats_design_tests(SEXP rows, Rcpp::IntegerVector unit, int n_units,
                              Rcpp::NumericMatrix design, Rcpp::NumericMatrix contrasts,
                              double tau2, SEXP hartung_knapp, int pooled_k) {
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  raravuzi::nonnegative_count(n_units, "n_units");
  const std::vector<int> codes = unit_codes(unit, n_rows(r), n_units);
  check_design_rows(design, n_rows(r));
  const int p = design.ncol();
  const std::vector<double> L = leading_columns(contrasts, p, "contrasts");
  const bool hk = raravuzi::flag(hartung_knapp, "hartung_knapp");
  raravuzi::count_arg(pooled_k, "pooled_k");
  if (pooled_k > p)
    raravuzi::refuse("pooled_k must not exceed the " + std::to_string(p) + " columns of design");
  const std::vector<double> X = leading_columns(design, p, "design");
  tau2_arg(tau2);
  return sized_by_units(n_units, static_cast<std::uint64_t>(contrasts.nrow()), [&] {
    const std::vector<raravuzi::DesignResult> res =
        raravuzi::design_tests(r, codes, n_units, X, p, L, contrasts.nrow(), tau2, hk, pooled_k);
    Rcpp::List out = r_vector<Rcpp::List>(static_cast<R_xlen_t>(res.size()));
    for (std::size_t j = 0; j < res.size(); ++j) out[j] = design_result_list(res[j]);
    return out;
  });
}

// [[Rcpp::export]]
Rcpp::List stats_design_joint_test(SEXP rows, Rcpp::IntegerVector unit, Rcpp::NumericMatrix design,
                                   Rcpp::NumericMatrix contrasts, double tau2,
                                   SEXP hartung_knapp) {
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  const std::vector<int> codes = unit_codes(unit, n_rows(r), -1);
  check_design_rows(design, n_rows(r));
  const int p = design.ncol();
  const std::vector<double> C = leading_columns(contrasts, p, "contrasts");
  if (contrasts.nrow() < 1) raravuzi::refuse("contrasts must have at least one row");
  const bool hk = raravuzi::flag(hartung_knapp, "hartung_knapp");
  tau2_arg(tau2);
  const raravuzi::JointDesignResult res = raravuzi::design_joint_test(
      r, codes, leading_columns(design, p, "design"), p, C, contrasts.nrow(), tau2, hk);
  return named_list({{"ok", r_flag(res.ok)},
                     {"reason", r_string(res.reason)},
                     {"statistic", r_scalar(res.statistic)},
                     {"df1", r_scalar(res.df1)},
                     {"df2", r_scalar(res.df2)},
                     {"p", r_scalar(res.p)},
                     {"wald", r_scalar(res.wald)},
                     {"tau2", r_scalar(res.tau2)}});
}

// [[Rcpp::export]]
Rcpp::List stats_availability_test(SEXP rows, Rcpp::IntegerVector unit, Rcpp::IntegerVector group,
                                   int n_units, Rcpp::NumericVector covariate, double tau2) {
  const raravuzi::ImageRows r = raravuzi::image_rows_from_list(rows);
  raravuzi::nonnegative_count(n_units, "n_units");
  const std::vector<int> codes = unit_codes(unit, n_rows(r), n_units);
  raravuzi::check_length(group.size(), n_rows(r), "group");
  raravuzi::check_group_codes(group);
  raravuzi::check_length(covariate.size(), n_rows(r), "covariate");
  const std::vector<int> g(group.begin(), group.end());
  const std::vector<double> x(covariate.begin(), covariate.end());
  tau2_arg(tau2);
  return sized_by_units(n_units, 1, [&] {
    return design_result_list(raravuzi::availability_test(r, codes, g, n_units, x, tau2));
  });
}
