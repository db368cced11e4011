// The pair-test pipeline. Each pair is one unit of work on the pool and runs
// its radii in order; it writes only its own cells of the preallocated
// result, so the result does not depend on the number of workers.
#include "stats/pair_tests.h"

#include <cstddef>
#include <limits>

#include "shared/worker_pool.h"
#include "stats/pair_design.h"
#include "stats/radius_combination.h"

namespace raravuzi {

namespace {

// Fill value of every double result column that a pair's job leaves unwritten.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every column is sized before any job runs, so each pair writes only its own slots. Int columns
// start at 0, doubles at NaN, strings empty and best at -1. For P = 2, R = 3 and e = 2 there are 6
// cells and 18 effect terms.
PairTests empty_result(int P, int R, int e) {
  PairTests out;
  out.n_pairs = P;
  out.n_radii = R;
  out.e = e;
  const std::size_t cells = static_cast<std::size_t>(P) * R;
  const std::size_t terms = cells * (e + 1);
  for (auto* c : {&out.ok, &out.side, &out.n_rows, &out.design, &out.abundance}) c->assign(cells, 0);
  for (auto* c : {&out.tau2_image, &out.coef_ref, &out.coef_comp, &out.difference, &out.se,
                  &out.df, &out.p, &out.tau2, &out.u_difference, &out.u_se, &out.u_df, &out.u_p})
    c->assign(cells, kNaN);
  out.design_reason.assign(cells, "");
  out.not_tested.assign(cells, "");
  out.effect.assign(terms, kNaN);
  out.effect_p.assign(terms, kNaN);
  out.rows.assign(static_cast<std::size_t>(P), ImageRows());
  out.image_weight.assign(static_cast<std::size_t>(P), std::vector<double>());
  out.best.assign(static_cast<std::size_t>(P), -1);
  for (auto* c : {&out.comb_p, &out.comb_p_best, &out.comb_u_p}) c->assign(static_cast<std::size_t>(P), kNaN);
  return out;
}

// The flag of a tested radius whose result rests on too little information,
// or "" for none.
const char* excess_flag(const ExcessResult& ex, const ImageRows& rows,
                        const std::vector<int>& unit, const std::vector<int>& group,
                        bool allocation, const TestRules& rules) {
  // Under the allocation null, a group with no informative unit gives the radius nothing to test.
  if (allocation) {
    const std::vector<int> c = informative_units(rows, unit, group, 2);
    if (c[0] == 0 || c[1] == 0) return "no_information";
  }
  if (rules.min_effective_units)
    for (std::size_t g = 0; g < ex.n_eff.size(); ++g) {
      // The floor is the smaller of half a group's units and 3: 4 units give 2, 10 units give 3.
      const double floor = 0.5 * ex.n_units[g] < 3.0 ? 0.5 * ex.n_units[g] : 3.0;
      if (ex.n_eff[g] < floor) return "few_effective_units";
    }
  return "";
}

}  // namespace

PairTests pair_tests(const PairTestInput& in) {
  const int P = static_cast<int>(in.from.size());
  const int R = static_cast<int>(in.a.size());
  const int e = in.e;
  PairTests out = empty_result(P, R, e);
  // The design step runs when there are covariates or the abundance adjustment is asked for.
  const bool design_on = e > 0 || in.abundance;
  // Combining needs at least two radii and a rule other than none.
  const bool combination_on = R > 1 && in.combination != RadiusCombination::none;
  const TestRules rules = test_rules(in.allocation);
  const bool hartung_knapp = in.variance == Variance::hartung_knapp;

  auto pair_test_job = [&](std::size_t pair) {
    const int from = in.from[pair];
    const int to = in.to[pair];
    std::vector<RadiusStat> adjusted, unadjusted;
    std::vector<int> radii;
    std::vector<int> unit_r, group_r;
    for (int r = 0; r < R; ++r) {
      // Slot of this pair and radius: pair 2 at radius 1 of 3 radii is M = 7.
      const std::size_t M = pair * R + r;
      // A self_var list shorter than the radii gives null for the missing radii.
      const double* sv = static_cast<std::size_t>(r) < in.self_var.size() ? in.self_var[r] : nullptr;
      ImageRows rows =
          in.allocation
              ? allocation_image_rows(in.a[r], in.b[r], in.counts, in.n_types, in.n_images, from,
                                      to, in.weights, sv, in.group)
              : excess_image_rows(in.a[r], in.b[r], in.counts, in.n_types, in.n_images, from, to,
                                  in.self_excluded, in.weights, sv, in.group);
      const std::size_t n = rows.O.size();
      unit_r.resize(n);
      group_r.resize(n);
      // Each row takes the unit and group of its image.
      for (std::size_t i = 0; i < n; ++i) {
        unit_r[i] = in.unit[rows.img[i]];
        group_r[i] = in.group[rows.img[i]];
      }
      // The side follows the sign of the summed O - E, added in long double; a sum of exactly 0
      // counts as +1.
      if (in.allocation) {
        long double s = 0;
        for (std::size_t i = 0; i < n; ++i) s += rows.O[i] - rows.E[i];
        out.side[M] = static_cast<double>(s) < 0 ? -1 : 1;
      }
      if (in.image_heterogeneity && n > 0) {
        double t = 0;
        rows = image_heterogeneity_rows(rows, unit_r, &t);
        out.tau2_image[M] = t;
      }
      // n_rows counts the rows built before any heterogeneity replacement.
      out.n_rows[M] = static_cast<int>(n);

      const ExcessResult ex =
          excess_test_keeping_zero_se(rows, unit_r, group_r, in.n_units, in.random,
                                      in.variance, rules.pooled_dispersion);
      // The design radius's rows and weights are kept even when its test fails below.
      if (r == in.design_radius) {
        out.rows[pair] = rows;
        out.image_weight[pair] = ex.image_weight;
      }
      // An untested radius is skipped wholesale, so it never enters the combination's radii.
      if (!ex.ok) {
        out.not_tested[M] = ex.reason.empty() ? "not_tested" : ex.reason;
        continue;
      }
      // The u_ columns keep the unadjusted test; the plain columns may be overwritten by the
      // design result below.
      out.ok[M] = 1;
      out.u_difference[M] = out.difference[M] = ex.difference;
      out.u_se[M] = out.se[M] = ex.se;
      out.u_df[M] = out.df[M] = ex.df;
      out.u_p[M] = out.p[M] = ex.p;
      out.coef_ref[M] = ex.coef_ref;
      out.coef_comp[M] = ex.coef_comp;
      out.tau2[M] = ex.tau2;

      // A zero standard error gives an infinite t and a p-value of 0; such a
      // radius is reported untested and enters the combination as missing,
      // never as the strongest.
      const bool se_positive = ex.se > 0;
      const char* flag = "";
      if (!se_positive) {
        out.not_tested[M] = "no_variation";
        out.p[M] = out.u_p[M] = kNaN;
      } else {
        flag = excess_flag(ex, rows, unit_r, group_r, in.allocation, rules);
      }
      // A missing radius still enters the combination with its df but leaves t and p unset, so it
      // cannot be chosen as the strongest.
      const bool missing = !se_positive || *flag != '\0';
      // A flagged radius is not adjusted: the design step is marked refused with the same reason
      // and never runs.
      if (*flag != '\0') {
        out.not_tested[M] = flag;
        out.p[M] = out.u_p[M] = kNaN;
        if (design_on) {
          out.design[M] = 2;
          out.design_reason[M] = flag;
        }
      }

      const std::vector<double>* influence = &ex.influence;
      PairDesignResult d;
      // With a zero standard error the design step still runs and returns status 2 with
      // "no_variation".
      if (design_on && *flag == '\0') {
        d = pair_design_test(rows, unit_r, group_r, in.n_units, in.counts, in.n_types, from,
                             in.abundance, in.design, e, in.random, ex.tau2, hartung_knapp,
                             se_positive, rules.pooled_dispersion);
        out.design[M] = d.status;
        out.abundance[M] = d.abundance_used ? 1 : 0;
        if (d.status == 2) {
          out.design_reason[M] = d.tests[0].reason;
          if (!se_positive) out.p[M] = kNaN;
        } else if (d.status == 1) {
          const DesignResult& t0 = d.tests[0];
          out.coef_ref[M] = t0.theta[0];
          out.coef_comp[M] = t0.theta[1];
          out.difference[M] = t0.estimate;
          out.se[M] = t0.se;
          out.df[M] = t0.df;
          out.p[M] = t0.p;
          out.tau2[M] = t0.tau2;
          influence = &t0.influence;
          std::size_t next = 1;
          // Term slot 0 holds the abundance effect and slots 1 .. e the covariates. With e = 2 and
          // abundance used, the tests are group, abundance, c1, c2, and they fill slots 0, 1, 2
          // from tests 1, 2, 3.
          const std::size_t base = M * (e + 1);
          // An effect the design tests refused (one unit carries it) stays
          // NaN, not an estimate of 0 with p 1.
          auto put = [&](std::size_t at, const DesignResult& t) {
            if (!t.ok) return;
            out.effect[at] = t.estimate;
            out.effect_p[at] = t.p;
          };
          if (d.abundance_used) {
            put(base, d.tests[1]);
            next = 2;
          }
          for (int j = 0; j < e; ++j) put(base + 1 + j, d.tests[next + j]);
        }
      }

      // The adjusted series takes the design results where they exist; the unadjusted series is
      // built only when a design ran, for comb_u_p.
      if (combination_on) {
        radii.push_back(r);
        RadiusStat adj, unadj;
        adj.df = out.df[M];
        unadj.df = ex.df;
        if (!missing) {
          adj.t = out.difference[M] / out.se[M];
          adj.p = out.p[M];
          unadj.t = ex.difference / ex.se;
          unadj.p = ex.p;
        }
        // The influence vector is copied because ex and d are local to this radius.
        adj.influence = *influence;
        adjusted.push_back(std::move(adj));
        if (design_on) {
          unadj.influence = ex.influence;
          unadjusted.push_back(std::move(unadj));
        }
      }
    }
    // When every radius was untested, the pair keeps best at -1 and NaN p-values.
    if (combination_on && !radii.empty()) {
      const CombinedTest c = combine_radii(adjusted, radii, in.combination);
      out.best[pair] = c.best;
      out.comb_p[pair] = c.p;
      out.comb_p_best[pair] = c.p_best;
      if (design_on) out.comb_u_p[pair] = combine_radii(unadjusted, radii, in.combination).p;
    }
  };

  // Each index is one pair; the second argument of the callback is ignored.
  parallel_for(static_cast<std::size_t>(P), in.threads,
               [&](std::size_t pair, std::size_t) { pair_test_job(pair); });
  return out;
}

}  // namespace raravuzi
