// The pair tests: for every requested (from, to) type pair and every radius,
// image rows, the unit-level excess test of the two groups, its flags, the
// design adjustment and the combination over radii. Pairs run on the worker
// pool; the input is borrowed and only read.
#pragma once

#include <string>
#include <vector>

#include "stats/excess_test.h"
#include "stats/image_rows.h"
#include "shared/modes.h"

namespace raravuzi {

// Every pointer borrows memory the caller keeps alive for the whole call and
// sized as the image-row builders read it; pair_tests checks none of it.
struct PairTestInput {
  std::vector<const double*> a;         // per radius; its size is the number of radii
  std::vector<const double*> b;         // per radius
  std::vector<const double*> self_var;  // per radius, null for none
  bool allocation = true;               // false: excess (random-labelling) null
  bool self_excluded = false;           // the radius totals do not count the focal cell
  const double* counts = nullptr;       // images x types, row-major
  int n_types = 0;
  int n_images = 0;
  const double* weights = nullptr;      // types x images, row-major, or null
  std::vector<int> from;                // one entry per pair
  std::vector<int> to;
  const int* unit = nullptr;            // per image, 0-based
  const int* group = nullptr;           // per image: negative drops it, 0 reference, 1 comparison
  int n_units = 0;
  bool image_heterogeneity = true;
  bool random = true;
  Variance variance = Variance::standard;
  bool abundance = false;
  const double* design = nullptr;       // images x e, row-major, or null
  int e = 0;
  int design_radius = 0;                // 0-based radius whose rows are kept per pair
  RadiusCombination combination = RadiusCombination::none;
  int threads = 1;
};

// Per (pair, radius) columns hold pair p at radius r at M = p * n_radii + r;
// per-term columns term k at M * (e + 1) + k (k = 0 the abundance effect,
// 1 .. e the covariates); per-pair columns have one entry per pair.
struct PairTests {
  int n_pairs = 0;
  int n_radii = 0;
  int e = 0;
  std::vector<int> ok;
  std::vector<int> side;
  std::vector<int> n_rows;
  std::vector<double> tau2_image;
  std::vector<double> coef_ref, coef_comp, difference, se, df, p, tau2;
  std::vector<double> u_difference, u_se, u_df, u_p;
  std::vector<int> design;  // 0 not run or no covariate, 1 done, 2 refused
  std::vector<int> abundance;
  std::vector<std::string> design_reason;
  std::vector<std::string> not_tested;
  std::vector<double> effect;
  std::vector<double> effect_p;
  std::vector<ImageRows> rows;                   // per pair, at the design radius
  std::vector<std::vector<double>> image_weight;  // per pair, at the design radius
  std::vector<int> best;                         // 0-based radius, -1 for none
  std::vector<double> comb_p;
  std::vector<double> comb_p_best;
  std::vector<double> comb_u_p;
};

PairTests pair_tests(const PairTestInput& input);

}  // namespace raravuzi
