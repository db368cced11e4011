// Unit codes renumbered 0, 1, ... in the order in which they first appear, so
// that a table indexed by them is as long as the number of distinct codes,
// however large one code is: a unit code of 2^31 - 1 must not cost gigabytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace raravuzi {

struct DenseCodes {
  std::vector<int> index;  // per entry of the codes, its code's number
  std::size_t n = 0;       // the number of distinct codes
};

// codes: every one >= 0.
inline DenseCodes dense_codes(const std::vector<int>& codes) {
  DenseCodes out;
  const std::size_t J = codes.size();
  out.index.resize(J);
  std::int64_t top = -1;
  for (int c : codes) top = std::max<std::int64_t>(top, c);
  const std::uint64_t span = static_cast<std::uint64_t>(top + 1);
  // Compact codes, the usual case, go through a table as long as the largest
  // code; only sparse ones pay for a sort.
  if (span <= 2 * static_cast<std::uint64_t>(J) + 64) {
    std::vector<int> number(static_cast<std::size_t>(span), -1);
    for (std::size_t i = 0; i < J; ++i) {
      int& k = number[static_cast<std::size_t>(codes[i])];
      if (k < 0) k = static_cast<int>(out.n++);
      out.index[i] = k;
    }
    return out;
  }
  std::vector<std::pair<int, int>> by_code(J);  // (code, position)
  for (std::size_t i = 0; i < J; ++i) by_code[i] = {codes[i], static_cast<int>(i)};
  std::sort(by_code.begin(), by_code.end());
  // Runs of one code, each starting at the code's first position.
  std::vector<std::pair<int, std::size_t>> runs;  // (first position, start in by_code)
  for (std::size_t s = 0; s < J; ++s)
    if (s == 0 || by_code[s].first != by_code[s - 1].first) runs.emplace_back(by_code[s].second, s);
  std::sort(runs.begin(), runs.end());
  for (const auto& run : runs) {
    const int k = static_cast<int>(out.n++);
    const int code = by_code[run.second].first;
    for (std::size_t s = run.second; s < J && by_code[s].first == code; ++s)
      out.index[static_cast<std::size_t>(by_code[s].second)] = k;
  }
  return out;
}

}  // namespace raravuzi
