// The search for the log smoothing parameters of the monotone penalised fit
// (scam_fit.h): the step-length search along a direction.
#pragma once

#include <functional>
#include <vector>

#include "fitters/core/scam_fit.h"

namespace raravuzi {

// Scores a point in log smoothing parameters.
using ScamScorer = std::function<ScamScore(const std::vector<double>& rho)>;

struct ScamStep {
  std::vector<double> x;  // accepted point
  ScamScore score;        // its score
  double f = 0.0;         // the GCV value recorded for it
  double alpha = 0.0;     // step length of s = alpha * dir
  bool update = false;    // the inverse-Hessian update may be made
  bool max_step = false;  // counts as a maximum step
  bool failed = false;    // no acceptable step: the search ends at rho
};

// Step length along dir from rho (slope = g'dir < 0, f0 the value at rho):
// backtracking by quadratic and cubic interpolation, expansion by doubling up
// to alpha_max, zoom by safeguarded quadratic interpolation.
ScamStep scam_line_search(const ScamScorer& score_at, const std::vector<double>& rho,
                          const std::vector<double>& dir, double dir_norm, double slope,
                          double f0, double alpha_max, double alpha_min);

// The same with every trial scored by scam_gcv from the shared warm start.
ScamStep scam_line_search(const ScamProblem& prob, std::vector<double>& warm,
                          const std::vector<double>& rho, const std::vector<double>& dir,
                          double dir_norm, double slope, double f0, double alpha_max,
                          double alpha_min);

}  // namespace raravuzi
