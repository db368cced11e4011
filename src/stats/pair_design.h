// The design step of the pair tests: the two-group comparison of one pair at
// one radius adjusted for image covariates and, on request, for the abundance
// of the pair's from type, through the design contrast tests.
#pragma once

#include <vector>

#include "stats/design_tests.h"
#include "stats/image_rows.h"

namespace raravuzi {

struct PairDesignResult {
  int status = 0;  // 0: no covariate (nothing ran), 1: group contrast valid, 2: refused
  bool abundance_used = false;
  // Group difference first, then the abundance effect when used, then one
  // result per design column.
  std::vector<DesignResult> tests;
};

// unit and group: one code per row (unit codes in [0, n_units)); counts:
// images x n_types, row-major; design: images x e, row-major, or null (NaN
// values drop a row). tau2 is the excess test's between-unit variance;
// se_positive says whether that test's standard error was above 0, and pooled
// asks for the pooled dispersion ratio over the two group columns.
PairDesignResult pair_design_test(const ImageRows& rows, const std::vector<int>& unit,
                                  const std::vector<int>& group, int n_units,
                                  const double* counts, int n_types, int from, bool abundance,
                                  const double* design, int e, bool random, double tau2,
                                  bool hartung_knapp, bool se_positive, bool pooled);

}  // namespace raravuzi
