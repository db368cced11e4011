// R binding of the pair tests: checks every shape, length and code the
// workers will index with (they read raw pointers and check nothing), fills
// the input record with pointers into R's memory, runs the pipeline and
// shapes its columns into R matrices (radius by pair).
#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "shared/size_checks.h"
#include "shared/worker_pool.h"
#include "stats/pair_tests.h"
#include "bindings/image_rows_r.h"
#include "shared/r/r_calls.h"
#include "bindings/row_checks.h"

namespace {

template <class RVector, class T>
RVector with_dim(const std::vector<T>& x, std::initializer_list<int> dim) {
  RVector out = raravuzi::r_vector<RVector>(x);
  raravuzi::set_dim(out, dim);
  return out;
}

Rcpp::IntegerVector int_matrix(const std::vector<int>& x, int nrow, int ncol) {
  return with_dim<Rcpp::IntegerVector>(x, {nrow, ncol});
}

Rcpp::NumericVector num_matrix(const std::vector<double>& x, int nrow, int ncol) {
  return with_dim<Rcpp::NumericVector>(x, {nrow, ncol});
}

Rcpp::NumericVector num_array3(const std::vector<double>& x, int d1, int d2, int d3) {
  return with_dim<Rcpp::NumericVector>(x, {d1, d2, d3});
}

Rcpp::CharacterVector text_matrix(const std::vector<std::string>& x, int nrow, int ncol) {
  Rcpp::CharacterVector out = raravuzi::r_strings(x);
  raravuzi::set_dim(out, {nrow, ncol});
  return out;
}

void check_nonnegative(const Rcpp::NumericMatrix& m, const char* name) {
  for (R_xlen_t k = 0; k < m.size(); ++k)
    if (!(m[k] >= 0))
      raravuzi::refuse(std::string(name) + " has an NA or negative value at position " +
                       std::to_string(k + 1));
}

std::string element_name(const char* list, int r) {
  return std::string(list) + "[[" + std::to_string(r + 1) + "]]";
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List stats_pair_tests(Rcpp::List a, Rcpp::List b, Rcpp::List self_var, SEXP allocation,
                            SEXP self_excluded, Rcpp::NumericMatrix counts,
                            Rcpp::NumericMatrix weights, Rcpp::IntegerVector from,
                            Rcpp::IntegerVector to, Rcpp::IntegerVector unit,
                            Rcpp::IntegerVector group, int n_units, SEXP image_heterogeneity,
                            SEXP random, std::string variance, SEXP abundance,
                            Rcpp::NumericMatrix design, int design_radius,
                            std::string combination, int threads) {
  const R_xlen_t R = a.size();
  if (b.size() != R || self_var.size() != R || R < 1)
    raravuzi::refuse("stats_pair_tests: one a, b and self_var per radius");

  raravuzi::PairTestInput in;
  in.allocation = raravuzi::flag(allocation, "allocation");
  in.self_excluded = raravuzi::flag(self_excluded, "self_excluded");
  in.image_heterogeneity = raravuzi::flag(image_heterogeneity, "image_heterogeneity");
  in.random = raravuzi::flag(random, "random");
  in.abundance = raravuzi::flag(abundance, "abundance");

  in.n_images = counts.nrow();
  in.n_types = counts.ncol();
  const R_xlen_t B = in.n_images, T = in.n_types;
  const R_xlen_t b_len = in.allocation ? B * T : B * T * T;

  // The converted vectors must outlive the call: the workers read them.
  std::vector<Rcpp::NumericVector> keep_alive;
  keep_alive.reserve(static_cast<std::size_t>(3 * R));
  for (int r = 0; r < R; ++r) {
    keep_alive.push_back(raravuzi::as_r<Rcpp::NumericVector>(a[r]));
    raravuzi::check_length(keep_alive.back().size(), B * T * T, element_name("a", r).c_str());
    in.a.push_back(keep_alive.back().begin());
    keep_alive.push_back(raravuzi::as_r<Rcpp::NumericVector>(b[r]));
    raravuzi::check_length(keep_alive.back().size(), b_len, element_name("b", r).c_str());
    in.b.push_back(keep_alive.back().begin());
    keep_alive.push_back(raravuzi::as_r<Rcpp::NumericVector>(self_var[r]));
    raravuzi::check_optional_length(keep_alive.back().size(), B * T,
                                    element_name("self_var", r).c_str(), "empty");
    in.self_var.push_back(keep_alive.back().size() > 0 ? keep_alive.back().begin() : nullptr);
  }

  check_nonnegative(counts, "counts");
  const std::vector<double> counts_rm = raravuzi::row_major(counts, counts.ncol());
  in.counts = counts_rm.data();

  std::vector<double> weights_flat;
  if (weights.nrow() > 0) {
    raravuzi::check_dims(weights, in.n_types, in.n_images, "weights", "have 0 rows or ");
    check_nonnegative(weights, "weights");
    weights_flat = raravuzi::row_major(weights, weights.ncol());  // types x images, so t * B + i
    in.weights = weights_flat.data();
  }

  std::vector<double> design_rm;
  if (design.ncol() > 0) {
    raravuzi::check_dims(design, in.n_images, design.ncol(), "design", "have 0 columns or ");
    design_rm = raravuzi::row_major(design, design.ncol());
    in.design = design_rm.data();
    in.e = design.ncol();
  }

  raravuzi::check_length(to.size(), from.size(), "to");
  raravuzi::check_codes(from.begin(), from.size(), in.n_types, "from");
  raravuzi::check_codes(to.begin(), to.size(), in.n_types, "to");
  in.from.assign(from.begin(), from.end());
  in.to.assign(to.begin(), to.end());

  raravuzi::check_length(unit.size(), B, "unit");
  raravuzi::check_length(group.size(), B, "group");
  in.n_units = raravuzi::nonnegative_count(n_units, "n_units");
  // Only images with a group code >= 0 give rows; the excess test indexes its
  // per-unit results with their unit codes. An NA group drops the image.
  for (R_xlen_t i = 0; i < B; ++i)
    if (group[i] >= 0 && (unit[i] < 0 || unit[i] >= in.n_units))
      raravuzi::refuse("unit has a code outside [0, n_units) at position " + std::to_string(i + 1));
  in.unit = unit.begin();
  in.group = group.begin();

  in.variance = variance == "hartung_knapp" ? raravuzi::Variance::hartung_knapp
                                            : raravuzi::Variance::standard;
  in.design_radius = raravuzi::count_arg(design_radius, "design_radius") - 1;
  in.combination = raravuzi::radius_combination(combination);
  in.threads = raravuzi::count_arg(threads, "threads");

  // Each worker holds, for the pair in hand, vectors of n_units values: the
  // excess test's three, the design tests' influence (abundance and
  // covariates, e + 2 contrasts) and, for the combination over radii, one or
  // two influence vectors per radius.
  const bool design_on = in.e > 0 || in.abundance;
  const bool combination_on = R > 1 && in.combination != raravuzi::RadiusCombination::none;
  const std::uint64_t per_unit = 3 + (design_on ? static_cast<std::uint64_t>(in.e) + 2 : 0) +
                                 (combination_on ? static_cast<std::uint64_t>(R) * (design_on ? 2 : 1) : 0);
  const std::uint64_t workers = raravuzi::pool_workers(in.from.size(), in.threads);
  const std::uint64_t count = in.from.empty() ? 0 : raravuzi::saturating_product(
      raravuzi::saturating_product(workers, per_unit), static_cast<std::uint64_t>(in.n_units));
  raravuzi::check_allocation("n_units", "per-unit tables", count, sizeof(double));
  // The design step of each worker holds a dense block per unit, quadratic
  // in the unit's images.
  if (design_on && !in.from.empty())
    raravuzi::check_allocation(
        "unit", "covariance blocks",
        raravuzi::saturating_product(workers, raravuzi::unit_block_values(unit.begin(), B, group.begin())),
        sizeof(double));

  // The result, in the core and again in R: per pair and radius 19 values
  // (two of them reason strings) and the e + 1 effects with their p-values;
  // per pair the rows at the design radius (at most one per image, with its
  // weight) and four more. Neither the pairs nor the radii bound the other.
  using raravuzi::saturating_product;
  const std::uint64_t per_cell = 19 + 2 * (static_cast<std::uint64_t>(in.e) + 1);
  const std::uint64_t pair_values =
      raravuzi::saturating_sum(saturating_product(static_cast<std::uint64_t>(R), per_cell),
                               6 * static_cast<std::uint64_t>(B) + 4);
  const std::uint64_t values =
      saturating_product(static_cast<std::uint64_t>(in.from.size()), pair_values);
  raravuzi::check_allocation("from, a", "a result", values, 2 * sizeof(double));

  const auto run = [&] { return raravuzi::pair_tests(in); };
  const raravuzi::PairTests res =
      values > count ? raravuzi::refusing_bad_alloc("from, a", "a result", values, run)
                     : raravuzi::refusing_bad_alloc("n_units", "per-unit tables", count, run);

  const int P = res.n_pairs, nR = res.n_radii, e = res.e;
  Rcpp::List rows = raravuzi::r_vector<Rcpp::List>(P);
  Rcpp::List image_weight = raravuzi::r_vector<Rcpp::List>(P);
  Rcpp::IntegerVector best = raravuzi::r_vector<Rcpp::IntegerVector>(P);
  for (int p = 0; p < P; ++p) {
    rows[p] = raravuzi::image_rows_list(res.rows[p]);
    image_weight[p] = raravuzi::r_vector<Rcpp::NumericVector>(res.image_weight[p]);
    best[p] = res.best[p] < 0 ? NA_INTEGER : res.best[p] + 1;
  }
  const auto per_pair = [](const std::vector<double>& x) {
    return raravuzi::r_vector<Rcpp::NumericVector>(x);
  };

  Rcpp::List out = raravuzi::r_vector<Rcpp::List>(27);
  const char* keys[27] = {"ok", "side", "n_rows", "tau2_image", "coef_ref", "coef_comp",
                          "difference", "se", "df", "p", "tau2", "u_difference", "u_se", "u_df",
                          "u_p", "design", "abundance", "design_reason", "not_tested", "effect",
                          "effect_p", "rows", "image_weight", "best", "comb_p", "comb_p_best",
                          "comb_u_p"};
  int k = 0;
  out[k++] = int_matrix(res.ok, nR, P);
  out[k++] = int_matrix(res.side, nR, P);
  out[k++] = int_matrix(res.n_rows, nR, P);
  for (const auto* c : {&res.tau2_image, &res.coef_ref, &res.coef_comp, &res.difference, &res.se,
                        &res.df, &res.p, &res.tau2, &res.u_difference, &res.u_se, &res.u_df,
                        &res.u_p})
    out[k++] = num_matrix(*c, nR, P);
  out[k++] = int_matrix(res.design, nR, P);
  out[k++] = int_matrix(res.abundance, nR, P);
  out[k++] = text_matrix(res.design_reason, nR, P);
  out[k++] = text_matrix(res.not_tested, nR, P);
  out[k++] = num_array3(res.effect, e + 1, nR, P);
  out[k++] = num_array3(res.effect_p, e + 1, nR, P);
  out[k++] = rows;
  out[k++] = image_weight;
  out[k++] = best;
  out[k++] = per_pair(res.comb_p);
  out[k++] = per_pair(res.comb_p_best);
  out[k++] = per_pair(res.comb_u_p);
  raravuzi::set_attr(out, "names", raravuzi::r_strings(keys, keys + 27));
  return out;
}
