// Cross-type L-function summaries of one point pattern: every close pair is
// found once on a uniform grid, weighted into distance bins per ordered type
// pair, and the curve is reduced to one number per pair.
#pragma once

#include <vector>

namespace talvo {

// One type per point; an ordered pair weighs its to point's pointWeight.
// out holds K * K values, from type f and to type t at f + K * t; NaN where
// no summary is defined. edgeFraction (n x e, column-major) is read only when
// edgeCorrect is set.
void inhomLCore(const double* x, const double* y, const int* type, int n, int nTypes,
                const std::vector<double>& radii, const std::vector<double>& binRadii,
                const std::vector<char>& fromFlag, const std::vector<char>& toFlag,
                const double* pointWeight, const std::vector<double>& intensity, double area,
                const double* edgeFraction, bool edgeCorrect, double* out);

// Soft membership: point i holds the entries memberRowptr[i] ..
// memberRowptr[i + 1] - 1 of memberType and memberWeight; an ordered pair adds
// one term per combination of a from entry and a to entry.
void weightedLCore(const double* x, const double* y, int n, int nTypes, const int* memberRowptr,
                   const int* memberType, const double* memberWeight,
                   const std::vector<double>& radii, const std::vector<double>& binRadii,
                   const std::vector<char>& fromFlag, const std::vector<char>& toFlag,
                   const std::vector<double>& intensity, double area, const double* edgeFraction,
                   bool edgeCorrect, double* out);

}  // namespace talvo
