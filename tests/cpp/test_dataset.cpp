/*
 * Builds small Dataset tables and checks three things: how rows are ordered within each image,
 * what empty input yields, and which offset vectors are refused. It also checks when the HAC
 * helpers demand a radius index. Each Dataset takes two coordinate vectors, a type per row,
 * per-image row offsets and a type count.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "index/dataset.h"

using raravuzi::Dataset;

TEST(Dataset, OrdersRowsByImageThenTypeStably) {
  // Image 0: rows 0..9 all type 0; image 1: rows 10..13 with types 2, 0, 2, 1.
  std::vector<int> type(10, 0);
  for (int t : {2, 0, 2, 1}) type.push_back(t);
  std::vector<double> xy(14, 0.0);
  Dataset d(xy, xy, type, {0, 10, 14}, 3);
  std::vector<int> tail(d.order.begin() + 10, d.order.end());
  EXPECT_EQ(tail, (std::vector<int>{11, 13, 10, 12}));
  // type_start holds one start per image and type, plus a final end. Image 0 has types 0, 1 and 2
  // starting at 0, 10 and 10. Image 1 has them at 10, 11 and 12, and the list ends at 14.
  EXPECT_EQ(d.type_start, (std::vector<int>{0, 10, 10, 10, 11, 12, 14}));
}

TEST(Dataset, EmptyTablesAndEmptyImages) {
  Dataset none({}, {}, {}, {0}, 4);
  EXPECT_EQ(none.type_start, (std::vector<int>{0}));
  EXPECT_TRUE(none.order.empty());
  EXPECT_EQ(none.n_images(), 0);

  Dataset empty_image({}, {}, {}, {0, 0}, 3);
  // One image with no rows still gets three type starts plus the end, all 0. Radius and k stay 0,
  // and the grids and knn stay empty.
  EXPECT_EQ(empty_image.type_start, (std::vector<int>(4, 0)));
  EXPECT_EQ(empty_image.radius, 0);
  EXPECT_EQ(empty_image.k, 0);
  EXPECT_TRUE(empty_image.grids.empty() && empty_image.knn.empty());
}

TEST(Dataset, RefusesOffsetsThatWouldWriteOutsideOrder) {
  std::vector<double> xy(4, 1.0);
  std::vector<int> type(4, 0);
  // Offsets that run past the 4 rows (6) and offsets that go down (3 then 2) both throw
  // invalid_argument.
  EXPECT_THROW(Dataset(xy, xy, type, {0, 6, 4}, 1), std::invalid_argument);
  EXPECT_THROW(Dataset(xy, xy, type, {0, 3, 2, 4}, 1), std::invalid_argument);
}

TEST(Dataset, HacSumsRefuseAMissingGridForEveryCodeButOnlyWithImages) {
  // The binding gives this refusal before it refuses an unknown code.
  auto message_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string missing = "call build_radius_index first (the HAC bandwidth uses it)";
  Dataset d({0, 1, 0}, {0, 0, 1}, {0, 1, 0}, {0, 3}, 2);
  // Before build_radius_index, the HAC checks throw logic_error naming the call to make first.
  // With no images the same check passes.
  EXPECT_EQ(message_of([&] { d.check_hac_grid(); }), missing);
  EXPECT_EQ(message_of([&] { d.hac_phi_sums(0, 1, raravuzi::HacType::radius_count, 1.0); }), missing);
  d.build_radius_index(1.0);
  EXPECT_EQ(message_of([&] { d.check_hac_grid(); }), "no error");
  const Dataset none({}, {}, {}, {0}, 2);
  EXPECT_EQ(message_of([&] { none.check_hac_grid(); }), "no error");
}
