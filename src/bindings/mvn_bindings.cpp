// R bindings of the multivariate normal outside probabilities: R matrices are
// checked and copied row-major before any core reads them.
#include <Rcpp.h>

#include <stdexcept>
#include <vector>

#include "shared/r/r_calls.h"
#include "stats/mvn.h"

namespace {

struct MvnArgs {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> cov;
  int d = 0;
};

MvnArgs mvn_args(const Rcpp::NumericVector& lower, const Rcpp::NumericVector& upper,
                 const Rcpp::NumericMatrix& cov) {
  // Only the leading d x d block is read, so extra columns are harmless; fewer
  // would be read past the end.
  const int d = cov.nrow();
  if (cov.ncol() < d) throw std::invalid_argument("cov must be a square matrix");
  // Beyond 6 dimensions the cores refuse before reading a bound, with their own
  // message.
  if (d <= 6) {
    if (lower.size() < d) throw std::invalid_argument("lower needs one entry per row of cov");
    if (upper.size() < d) throw std::invalid_argument("upper needs one entry per row of cov");
  }
  MvnArgs a;
  a.d = d;
  a.lower.assign(lower.begin(), lower.end());
  a.upper.assign(upper.begin(), upper.end());
  a.cov.resize(static_cast<std::size_t>(d) * d);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) a.cov[static_cast<std::size_t>(i) * d + j] = cov(i, j);
  return a;
}

}  // namespace

// [[Rcpp::export]]
double stats_mvn_outside(Rcpp::NumericVector lower, Rcpp::NumericVector upper,
                         Rcpp::NumericMatrix cov) {
  const MvnArgs a = mvn_args(lower, upper, cov);
  return raravuzi::mvn_outside(a.lower, a.upper, a.cov, a.d);
}

// [[Rcpp::export]]
double stats_mvn_outside_quadrature(Rcpp::NumericVector lower, Rcpp::NumericVector upper,
                                    Rcpp::NumericMatrix cov) {
  const MvnArgs a = mvn_args(lower, upper, cov);
  return raravuzi::mvn_outside_quadrature(a.lower, a.upper, a.cov, a.d);
}

// [[Rcpp::export]]
Rcpp::List stats_mvn_outside_qmc(Rcpp::NumericVector lower, Rcpp::NumericVector upper,
                                 Rcpp::NumericMatrix cov, double eps, double max_points) {
  // Truncation toward zero is only defined for values that fit an int.
  if (!(max_points > -2147483649.0 && max_points < 2147483648.0))
    throw std::invalid_argument("max_points must be a finite number within the int range");
  const MvnArgs a = mvn_args(lower, upper, cov);
  const raravuzi::MvnEstimate r = raravuzi::mvn_outside_qmc(
      a.lower, a.upper, a.cov, a.d, eps, static_cast<long>(static_cast<int>(max_points)));
  return raravuzi::named_list({{"p", raravuzi::r_scalar(r.estimate)},
                               {"error", raravuzi::r_scalar(r.error)},
                               {"points", raravuzi::r_scalar(static_cast<double>(r.points))}});
}
