// Probability that a centred multivariate normal vector leaves a box, for the
// max-T test over radii: nested Gauss-Legendre quadrature and randomised
// quasi-Monte Carlo over Korobov lattices. Pure and safe on worker threads.
#pragma once

#include <vector>

namespace raravuzi {

// Result of the lattice integration; error is 3.5 standard errors of the
// estimate, points the lattice points used (counted once per rule).
struct MvnEstimate {
  double estimate = 0.0;
  double error = 0.0;
  int points = 0;
};

// P(X outside [lower, upper]) for X ~ N(0, cov), cov d x d row-major; bounds
// may be infinite. At most 6 dimensions.
double mvn_outside_quadrature(const std::vector<double>& lower, const std::vector<double>& upper,
                              const std::vector<double>& cov, int d);

// Same probability by quasi-Monte Carlo; reseeded identically on every call,
// so equal inputs give equal results. Stops once error < eps or when the next
// lattice would take the point count past max_points (the first always runs).
MvnEstimate mvn_outside_qmc(const std::vector<double>& lower, const std::vector<double>& upper,
                            const std::vector<double>& cov, int d, double eps, long max_points);

// Quadrature up to two dimensions, lattice estimate (eps 1e-4, 100000 points)
// beyond.
double mvn_outside(const std::vector<double>& lower, const std::vector<double>& upper,
                   const std::vector<double>& cov, int d);

}  // namespace raravuzi
