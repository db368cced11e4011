// The named modes against the integer rules that the cores used to test.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "shared/modes.h"

using raravuzi::HacType;
using raravuzi::PhiType;
using raravuzi::RadiusCombination;
using raravuzi::VarianceMode;

TEST(Modes, VarianceCodes) {
  // approx: code != 0; lens: 1 or 3; sample: 2 or 3; the sample corrects the
  // lens estimate: 3. Every other code asks for neither correction.
  struct Row {
    int code;
    bool approx, lens, sample, corrects;
  };
  // The codes just past 3, the negative codes and both integer limits check that every nonzero
  // code outside 1 to 3 still counts as approximate yet takes no correction.
  const std::vector<Row> rows = {
      {0, false, false, false, false}, {1, true, true, false, false},
      {2, true, false, true, false},   {3, true, true, true, true},
      {4, true, false, false, false},  {5, true, false, false, false},
      {-1, true, false, false, false}, {INT_MIN, true, false, false, false},
      {INT_MAX, true, false, false, false},
  };
  for (const Row& r : rows) {
    const VarianceMode m = raravuzi::variance_mode(r.code);
    EXPECT_EQ(raravuzi::approximates(m), r.approx) << r.code;
    EXPECT_EQ(raravuzi::uses_lens(m), r.lens) << r.code;
    EXPECT_EQ(raravuzi::uses_sample(m), r.sample) << r.code;
    EXPECT_EQ(raravuzi::corrects_lens(m), r.corrects) << r.code;
  }
  // Codes 0 to 3 map to their named modes, and -3 maps to uncorrected.
  EXPECT_EQ(raravuzi::variance_mode(0), VarianceMode::exact);
  EXPECT_EQ(raravuzi::variance_mode(1), VarianceMode::lens);
  EXPECT_EQ(raravuzi::variance_mode(2), VarianceMode::sample);
  EXPECT_EQ(raravuzi::variance_mode(3), VarianceMode::lens_and_sample);
  EXPECT_EQ(raravuzi::variance_mode(-3), VarianceMode::uncorrected);
}

TEST(Modes, PhiTypeCodes) {
  // Only 0, 1 and 2 are valid, so the casts below show that each enumerator's value equals its
  // code.
  for (int code : {INT_MIN, -1, 3, 4, INT_MAX}) EXPECT_FALSE(raravuzi::is_phi_type(code)) << code;
  for (int code : {0, 1, 2}) EXPECT_TRUE(raravuzi::is_phi_type(code)) << code;
  EXPECT_EQ(static_cast<PhiType>(0), PhiType::context_density);
  EXPECT_EQ(static_cast<PhiType>(1), PhiType::context_knn);
  EXPECT_EQ(static_cast<PhiType>(2), PhiType::inverse_intensity);
}

TEST(Modes, HacTypeCodes) {
  // k-NN lists: 1, 4, 7; context cells only: 0, 1, 5; context densities: 0.
  struct Row {
    int code;
    HacType type;
    bool knn_lists, context, density;
  };
  // Each of the eight codes 0 to 7 has a row, checking the enum value and all three predicates.
  const std::vector<Row> rows = {
      {0, HacType::context_density, false, true, true},
      {1, HacType::context_knn, true, true, false},
      {2, HacType::radius_count, false, false, false},
      {3, HacType::radius_count_same, false, false, false},
      {4, HacType::knn_count, true, false, false},
      {5, HacType::context_count, false, true, false},
      {6, HacType::radius_any, false, false, false},
      {7, HacType::own_knn_any, true, false, false},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(raravuzi::is_hac_type(r.code)) << r.code;
    // The cast comes only after `is_hac_type` accepts the code, and the ASSERT stops the test
    // before an invalid code is cast.
    const HacType h = static_cast<HacType>(r.code);
    EXPECT_EQ(h, r.type) << r.code;
    EXPECT_EQ(raravuzi::uses_knn_lists(h), r.knn_lists) << r.code;
    EXPECT_EQ(raravuzi::context_only(h), r.context) << r.code;
    EXPECT_EQ(raravuzi::uses_context_density(h), r.density) << r.code;
  }
  // These codes lie just outside 0 to 7 or at the integer limits.
  for (int code : {INT_MIN, -1, 8, 9, INT_MAX}) EXPECT_FALSE(raravuzi::is_hac_type(code)) << code;
}

TEST(Modes, RadiusCombinationOptions) {
  // Compared exactly, case included; anything else combines nothing.
  struct Row {
    std::string option;
    RadiusCombination mode;
  };
  // The rows "maxt", "Cauchy" and "davies " show that case is not folded and spaces are not
  // trimmed. The text "none" falls to none just as the empty string does.
  const std::vector<Row> rows = {
      {"maxT", RadiusCombination::max_t},   {"davies", RadiusCombination::davies},
      {"cauchy", RadiusCombination::cauchy}, {"maxt", RadiusCombination::none},
      {"Cauchy", RadiusCombination::none},  {"", RadiusCombination::none},
      {"none", RadiusCombination::none},    {"davies ", RadiusCombination::none},
  };
  for (const Row& r : rows) EXPECT_EQ(raravuzi::radius_combination(r.option), r.mode) << r.option;
}
