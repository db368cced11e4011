// Checks of R arguments shared by the L-function, disc-area and k-NN ratio
// routines: each refuses, naming the argument, what would send a core outside
// its arrays or into undefined arithmetic.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/r/checks.h"
#include "shared/size_checks.h"
#include "shared/worker_pool.h"

namespace raravuzi {


inline void at_least(R_xlen_t got, R_xlen_t want, const std::string& name) {
  if (got < want)
    refuse(name + " must have at least " + std::to_string(want) + (want == 1 ? " value" : " values") +
           ", not " + std::to_string(got));
}

inline void check_finite(const double* v, R_xlen_t n, const std::string& name) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      refuse(name + " has a non-finite value at position " + std::to_string(i + 1));
}

inline int type_count(int K) {
  if (K == NA_INTEGER || K < 1) refuse("nTypes must be a positive integer");
  return K;
}

// At least min_len offsets, never decreasing, each in [0, limit].
inline std::vector<int> offsets(const Rcpp::IntegerVector& v, R_xlen_t min_len, R_xlen_t limit,
                                const char* name) {
  at_least(v.size(), min_len, name);
  for (R_xlen_t i = 0; i < v.size(); ++i)
    if (v[i] == NA_INTEGER || v[i] < 0 || v[i] > limit || (i > 0 && v[i] < v[i - 1]))
      refuse(std::string(name) + " must not decrease and must lie in [0, " + std::to_string(limit) +
             "] (position " + std::to_string(i + 1) + ")");
  return std::vector<int>(v.begin(), v.end());
}

// The first n 1-based codes in [1, K] as 0-based codes; with allow_na an NA
// becomes -1.
inline std::vector<int> zero_based(const Rcpp::IntegerVector& v, R_xlen_t n, int K,
                                   const char* name, bool allow_na = false) {
  at_least(v.size(), n, name);
  std::vector<int> out(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (allow_na && v[i] == NA_INTEGER) {
      out[static_cast<std::size_t>(i)] = -1;
      continue;
    }
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > K)
      refuse(std::string(name) + " has a code outside [1, " + std::to_string(K) +
             "] at position " + std::to_string(i + 1));
    out[static_cast<std::size_t>(i)] = v[i] - 1;
  }
  return out;
}

// One byte per type, NA read as FALSE.
inline std::vector<char> type_flags(const Rcpp::LogicalVector& v, int K, const char* name) {
  at_least(v.size(), K, name);
  std::vector<char> out(static_cast<std::size_t>(K));
  for (int t = 0; t < K; ++t) out[static_cast<std::size_t>(t)] = static_cast<char>(v[t] == 1);
  return out;
}

// The B x P results of the images and pairs, every value `fill`: the core's
// buffer, which lives beside the R matrix it is copied to, whose dimensions
// are ints.
inline std::vector<double> result_buffer(std::size_t B, std::size_t P, double fill) {
  const std::uint64_t values = saturating_product(B, P);
  if (B > INT_MAX || P > INT_MAX) refuse_size("imageOffsets, pairFrom", "a result", values);
  return allocating("imageOffsets, pairFrom", "a result", values, 2 * sizeof(double),
                              [&] { return std::vector<double>(values, fill); });
}

// How many of the workers that n_threads share the images among can meet an
// image of at least min_cells cells, and the cells of the largest such image.
struct BusyWorkers {
  std::uint64_t workers = 0;
  std::uint64_t largest = 0;
};

inline BusyWorkers busy_workers(const std::vector<int>& image_offsets, std::int64_t min_cells,
                                int n_threads) {
  const std::size_t B = image_offsets.size() - 1;
  std::uint64_t images = 0;
  BusyWorkers busy;
  for (std::size_t m = 0; m < B; ++m) {
    const int cells = image_offsets[m + 1] - image_offsets[m];
    if (cells < min_cells) continue;
    ++images;
    busy.largest = std::max<std::uint64_t>(busy.largest, static_cast<std::uint64_t>(cells));
  }
  busy.workers = std::min<std::uint64_t>(pool_workers(B, n_threads), images);
  return busy;
}

}  // namespace raravuzi
