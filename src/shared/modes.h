// The modes that the cores branch on, by name. R passes them as integer codes
// (or an option string); the bindings check and convert each code once, so
// that no core tests a bare number.
#pragma once

#include <string>

namespace raravuzi {

// ---- the approximate any-statistic variance of the radius relation ----
enum class VarianceMode : int {
  exact = 0,
  lens = 1,             // shared neighbours of pairs in (r, 2r] from the lens area
  sample = 2,           // counted on a hashed sample of cells, scaled up
  lens_and_sample = 3,  // the lens estimate, corrected by the sample
  uncorrected = 4,      // pairs that are not neighbours share nothing
};

// Every code is accepted: one outside 0-3 asks for neither correction.
inline VarianceMode variance_mode(int code) {
  return code >= 0 && code <= 3 ? static_cast<VarianceMode>(code) : VarianceMode::uncorrected;
}
inline bool approximates(VarianceMode m) { return m != VarianceMode::exact; }
inline bool uses_lens(VarianceMode m) {
  return m == VarianceMode::lens || m == VarianceMode::lens_and_sample;
}
inline bool uses_sample(VarianceMode m) {
  return m == VarianceMode::sample || m == VarianceMode::lens_and_sample;
}
// The sample also takes its own pairs' lens estimate back out.
inline bool corrects_lens(VarianceMode m) { return m == VarianceMode::lens_and_sample; }

// ---- phi of the weighted phi sums ----
enum class PhiType : int {
  context_density = 0,    // context cells within r, weighted by their densities
  context_knn = 1,        // context cells among the focal cells' k nearest neighbours
  inverse_intensity = 2,  // cells of the target type within r, inverse-intensity weighted
};

inline bool is_phi_type(int code) { return code >= 0 && code <= 2; }

// ---- phi of the HAC sums: reach, eligible cells and form in one code ----
enum class HacType : int {
  context_density = 0,    // as PhiType::context_density
  context_knn = 1,        // as PhiType::context_knn
  radius_count = 2,       // focal cells within r, every cell eligible
  radius_count_same = 3,  // a second code for radius_count
  knn_count = 4,          // focal cells whose lists hold the cell, every cell eligible
  context_count = 5,      // focal cells within r, context cells eligible
  radius_any = 6,         // whether some focal cell is within r
  own_knn_any = 7,        // whether the cell's own list holds a focal cell
};

inline bool is_hac_type(int code) { return code >= 0 && code <= 7; }
// The k-nearest-neighbour lists, not the radius, decide who reaches whom.
inline bool uses_knn_lists(HacType h) {
  return h == HacType::context_knn || h == HacType::knn_count || h == HacType::own_knn_any;
}
// Only cells of the context type set are eligible.
inline bool context_only(HacType h) {
  return h == HacType::context_density || h == HacType::context_knn ||
         h == HacType::context_count;
}
// phi weights by the context densities, which need the context counts.
inline bool uses_context_density(HacType h) { return h == HacType::context_density; }

// ---- the combination of a pair's tests over radii ----
enum class RadiusCombination : int { none = 0, max_t = 1, davies = 2, cauchy = 3 };

// An option string other than the three names combines nothing.
inline RadiusCombination radius_combination(const std::string& option) {
  if (option == "maxT") return RadiusCombination::max_t;
  if (option == "davies") return RadiusCombination::davies;
  if (option == "cauchy") return RadiusCombination::cauchy;
  return RadiusCombination::none;
}

}  // namespace raravuzi
