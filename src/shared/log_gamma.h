// Log-gamma that keeps no global sign state: std::lgamma may write signgam,
// and the tests and variances run on worker threads.
#pragma once

#include <cmath>

namespace raravuzi {

inline double log_gamma(double x) noexcept {
#if defined(_WIN32)
  return std::lgamma(x);
#else
  int sign = 0;
  return ::lgamma_r(x, &sign);
#endif
}

}  // namespace raravuzi
