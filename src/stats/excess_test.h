// The unit-level random-effects excess test: image rows are pooled to units
// (patients), each group's units to a shrunken mean, and the difference of the
// two means is tested with an HC2-type variance and Student's t. Also the
// helpers around it. Everything is pure and re-entrant (worker threads call it).
#pragma once

#include <string>
#include <vector>

#include "stats/image_rows.h"

namespace raravuzi {

enum class Variance : int { standard = 0, hartung_knapp = 1 };

struct TestRules {
  bool pooled_dispersion;
  bool min_effective_units;
};

// A refused test keeps ok false, its reason, p = 1, zeros and empty vectors.
struct ExcessResult {
  bool ok = false;
  std::string reason;
  double coef_ref = 0;
  double coef_comp = 0;
  double difference = 0;
  double se = 0;
  double df = 0;
  double p = 1.0;
  double tau2 = 0;
  std::vector<double> influence;     // per unit code
  std::vector<double> unit_summary;  // per unit code: the unit's own mean (NaN if unused)
  std::vector<double> unit_info;     // per unit code
  std::vector<double> image_weight;  // per row: its share of its group's weight
  std::vector<double> n_eff;         // reference, comparison
  std::vector<double> n_units;       // reference, comparison
};

// unit: one code >= 0 per row, below n_units on the rows of group >= 0.
// group: negative leaves a row out, 0 is the reference, any other code the
// comparison group. A unit with rows in both groups is refused
// (std::invalid_argument "excess_test: a unit spans both groups"). With random,
// a Q above its degrees of freedom at every finite tau2 is refused with
// "tau2_unbounded". A group whose unit means are equal up to the rounding
// their sums carry has residuals of exactly 0; where that leaves se 0 (both
// groups so, without the Hartung-Knapp floor) the test is refused with
// "no_variation".
ExcessResult excess_test(const ImageRows& rows, const std::vector<int>& unit,
                         const std::vector<int>& group, int n_units, bool random,
                         Variance variance, bool pooled);

// excess_test without its "no_variation" refusal: a zero se stays, with ok
// true. The pair tests flag such a radius themselves and still report
// its difference and run the design step on it.
ExcessResult excess_test_keeping_zero_se(const ImageRows& rows, const std::vector<int>& unit,
                                         const std::vector<int>& group, int n_units,
                                         bool random, Variance variance, bool pooled);

// The between-unit variance excess_test uses when random is true; NaN where
// excess_test refuses it as unbounded.
double excess_tau2(const ImageRows& rows, const std::vector<int>& unit,
                   const std::vector<int>& group, int n_units);

// Rows (y, 0, 1, s + tau2) with tau2 the between-image variance within units
// (NaN where Q stays above its degrees of freedom at every finite tau2); tau2
// is written through tau2_out when it is not null.
ImageRows image_heterogeneity_rows(const ImageRows& rows, const std::vector<int>& unit,
                                   double* tau2_out);

// Kish effective number of units of each group 0 .. n_groups - 1 at tau2.
std::vector<double> effective_units(const ImageRows& rows, const std::vector<int>& unit,
                                    const std::vector<int>& group, int n_groups, double tau2);

// Units per group with at least one row whose estimate is not exactly +1 or -1.
std::vector<int> informative_units(const ImageRows& rows, const std::vector<int>& unit,
                                   const std::vector<int>& group, int n_groups);

// The fixed rule flags of the pair tests; the argument is ignored.
TestRules test_rules(bool allocation);

}  // namespace raravuzi
