// The search for the log smoothing parameters of the monotone penalised fit
// (scam_fit.h) that minimise GCV: a quasi-Newton search (inverse BFGS with an
// active set) started from a finite-difference Hessian, and its step-length
// search along a direction. Matrices are dense row-major m x m.
//
// The search runs in two stages around the one symmetric eigen decomposition
// of that Hessian, which the caller makes (the routine asks R's eigen()):
// nothing of the core is running while it is made, so whatever the caller's
// call raises passes no core frame.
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

// What the first stage hands the second: the problem as the search sees it,
// its start and the Hessian to decompose.
struct ScamSearchStart {
  ScamProblem prob;              // on the free basis, monotone-only penalties per unit of y
  ScamBasis basis;               // the free unpenalised columns' basis
  std::vector<double> unit;      // m: the factor each penalty was multiplied by
  bool ok = false;               // false: refused, or the first fit or a score failed
  std::vector<double> rho;       // m: start log smoothing parameters, on prob's penalties
  ScamScore score;               // at rho
  std::vector<double> warm;      // working coefficients of the score at rho
  std::vector<double> hessian;   // m x m: symmetrised finite differences of the GCV gradient
};

// First stage: puts prob on the free basis (refused where it is singular) and
// measures its monotone-only penalties per mean square of y, fits at a light
// fixed penalty from start_coef (p coefficients, positive where monotone),
// takes the start rho from that fit block by block (block k is coefficients
// block_first[k] .. + block_size[k] - 1, inside 0..p-1 or of size <= 0, whose
// start is then NaN and fails), scores it and differences the gradient.
ScamSearchStart scam_search_start(ScamProblem prob, const std::vector<double>& start_coef,
                                  const std::vector<int>& block_first,
                                  const std::vector<int>& block_size);

// Why the search ended.
enum class ScamStop {
  refused,       // the first stage failed, or an accepted score is not usable
  no_penalties,  // m = 0: the start is the fit
  line_search,   // no step decreased GCV enough
  gradient,      // the gradient is small against GCV
  step,          // rho moved by less than its resolution
  iterations,    // the iteration cap
  max_steps,     // capped steps, one after another
};

struct ScamSearchResult {
  bool ok = false;
  std::vector<double> coef;  // p: the fit's coefficients, on the given columns
  std::vector<double> rho;   // m: log smoothing parameters of the given penalties
  double gcv = 0.0;
  ScamStop stop = ScamStop::refused;
  int iterations = 0;
};

// Where the iterations ended: the accepted point, its score and the GCV value
// recorded for it. Not ok where an accepted score is not usable.
struct ScamIterations {
  bool ok = false;
  std::vector<double> rho;
  ScamScore score;
  double gcv = 0.0;
  ScamStop stop = ScamStop::refused;
  int iterations = 0;
};

// The quasi-Newton iterations from rho, whose score is given, with
// inv_hessian (m x m) the start's inverse-Hessian approximation and every
// trial scored by score_at.
ScamIterations scam_quasi_newton(const ScamScorer& score_at, std::vector<double> rho,
                                 ScamScore score, std::vector<double> inv_hessian);

// Second stage, from the first stage's result and the eigen decomposition of
// its Hessian: m values, and vectors m x m with column j the eigenvector of
// value j (both empty where m = 0); other sizes are refused. Neither is read
// where start is not ok.
ScamSearchResult scam_search_finish(ScamSearchStart&& start, const std::vector<double>& values,
                                    const std::vector<double>& vectors);

// The start's inverse-Hessian approximation V diag(1/d) V', d the absolute
// eigenvalues raised to a floor relative to the largest.
std::vector<double> scam_inverse_hessian(const std::vector<double>& values,
                                         const std::vector<double>& vectors);

// Smoothing parameter i is active, free to move, when |g_i| is above 1e-6
// of |gcv| + |scale|.
std::vector<char> scam_active_set(const std::vector<double>& g, double gcv, double scale);

// The quasi-Newton direction -B g over the active parameters, 0 for the
// others; where that is not downhill, -diag(B) g over all of them.
std::vector<double> scam_direction(const std::vector<double>& inv_hessian,
                                   const std::vector<double>& g, const std::vector<char>& active);

}  // namespace raravuzi
