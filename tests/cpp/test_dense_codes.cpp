#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <vector>

#include "shared/dense_codes.h"

// Numbers in order of first appearance, by a map: the reference for both the
// table of compact codes and the sort of sparse ones.
static std::vector<int> first_appearance(const std::vector<int>& codes) {
  std::map<int, int> number;
  std::vector<int> out;
  for (int c : codes) out.push_back(number.emplace(c, static_cast<int>(number.size())).first->second);
  return out;
}

TEST(DenseCodes, NumbersCodesInOrderOfFirstAppearance) {
  const std::vector<std::vector<int>> cases = {
      {},
      {0},
      {3, 3, 1, 0, 1, 3},                                  // compact: a table
      {INT_MAX},                                           // sparse: a sort
      {INT_MAX, 5, INT_MAX - 1, 5, 0, INT_MAX, 1 << 30},   // sparse, repeated, unordered
      {200, 7, 200, 7, 199}};                              // just past the table's reach
  for (const auto& codes : cases) {
    const raravuzi::DenseCodes d = raravuzi::dense_codes(codes);
    const std::vector<int> want = first_appearance(codes);
    EXPECT_EQ(d.index, want);
    EXPECT_EQ(d.n, std::set<int>(codes.begin(), codes.end()).size());
  }
}
