// Column views of every element type, and the stream drivers under budgets
// and element types that the R routines never produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/cell_columns.h"
#include "index/dataset.h"
#include "index/stream_totals.h"

using raravuzi::CellColumns;
using raravuzi::CodeMaps;
using raravuzi::Column;
using raravuzi::StreamOptions;
using raravuzi::StreamOutput;

namespace {

// The column points into v's buffer, so v must outlive it; n counts elements at the given stride,
// so six values at stride 2 give n = 3.
template <class T>
Column column_of(const std::vector<T>& v, int elem_type, std::uint64_t stride = 1) {
  Column c;
  c.data = v.data();
  c.elem_type = elem_type;
  c.n = v.size() / stride;
  c.stride = stride;
  return c;
}

// Only std::invalid_argument is caught; any other exception passes through to the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// The test pairs element types 0 through 5 with double, float, int64, int32, int16 and int8.
TEST(CellColumns, ReadsEveryElementTypeAsDouble) {
  const std::vector<double> d{1.5, -0.0, std::nan("")};
  const std::vector<float> f{2.5f};
  const std::vector<std::int64_t> i64{-(std::int64_t(1) << 40)};
  const std::vector<std::int32_t> i32{7, std::numeric_limits<std::int32_t>::min()};
  const std::vector<std::int16_t> i16{-300};
  const std::vector<std::int8_t> i8{-7};
  EXPECT_EQ(column_of(d, 0).real(0), 1.5);
  EXPECT_TRUE(std::signbit(column_of(d, 0).real(1)));
  EXPECT_TRUE(std::isnan(column_of(d, 0).real(2)));
  EXPECT_EQ(column_of(f, 1).real(0), 2.5);
  EXPECT_EQ(column_of(i64, 2).real(0), -1099511627776.0);
  Column c32 = column_of(i32, 3);
  EXPECT_EQ(c32.real(0), 7.0);
  // With the default na, the int32 minimum reads as NaN; once na is set, real returns that value
  // instead, while code still returns the raw integer.
  EXPECT_TRUE(std::isnan(c32.real(1)));  // the default na
  c32.na = -1;
  EXPECT_EQ(c32.real(1), -1.0);
  EXPECT_EQ(c32.code(1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(column_of(i16, 4).real(0), -300.0);
  EXPECT_EQ(column_of(i8, 5).code(0), -7);
  // Element type 9 is expected to read as 0.0.
  EXPECT_EQ(column_of(i8, 9).real(0), 0.0);
  // Every second element of an interleaved x, y array.
  const std::vector<double> xy{1, 10, 2, 20, 3, 30};
  Column y = column_of(xy, 0, 2);
  // Moving data one element on after construction keeps n = 6 / 2 = 3 and reads the y values 10,
  // 20 and 30.
  y.data = xy.data() + 1;
  EXPECT_EQ(y.n, 3u);
  EXPECT_EQ(y.real(2), 30.0);
  // code refuses floating-point columns, both double and float.
  EXPECT_EQ(message_of([&] { column_of(d, 0).code(0); }), "codes must be integers");
  EXPECT_EQ(message_of([&] { column_of(f, 1).code(0); }), "codes must be integers");
  const Column none;
  EXPECT_EQ(none.n, 0u);
  EXPECT_EQ(none.stride, 1u);
  EXPECT_TRUE(std::isnan(none.na));
}

namespace {

// A table of B images whose rows interleave, with image codes in 16 bits and
// x as floats, so the drivers read through every conversion.
struct Table {
  std::vector<float> x;
  std::vector<double> y;
  std::vector<std::int16_t> image;
  std::vector<std::int8_t> type;
  std::vector<int> image_map, type_map;
  int B = 0, T = 3;
  // Image codes start at 1 and type codes at 0, so the driver subtracts these bases before looking
  // codes up in the maps.
  CellColumns columns() const {
    CellColumns c;
    c.x = column_of(x, 1);
    c.y = column_of(y, 0);
    c.image.column = column_of(image, 4);
    c.image.base = 1;
    c.type.column = column_of(type, 5);
    c.type.base = 0;
    return c;
  }
  CodeMaps maps() const {
    CodeMaps m;
    m.image_map = image_map.data();
    m.image_map_len = static_cast<std::int64_t>(image_map.size());
    m.type_map = type_map.data();
    // The last entry of type_map (index 4) is the slot for missing codes and codes below the base.
    m.na_slot = static_cast<std::int64_t>(type_map.size()) - 1;
    m.n_images = B;
    return m;
  }
};

// Empty images are allowed; the shuffle interleaves the images' rows, and coordinates on a quarter
// step in [0, 6] give many ties.
Table table(const std::vector<int>& sizes, unsigned seed) {
  Table t;
  t.B = static_cast<int>(sizes.size());
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 6);
  std::vector<int> img;
  for (int m = 0; m < t.B; ++m) img.insert(img.end(), sizes[m], m);
  std::shuffle(img.begin(), img.end(), rng);
  for (int m : img) {
    t.x.push_back(static_cast<float>(std::round(u(rng) * 4) / 4));
    t.y.push_back(std::round(u(rng) * 4) / 4);
    // The map reverses this: with B = 6 and m = 2, the stored code 4 becomes index 3 after the
    // base, and image_map[3] = 6 - 1 - 3 = 2.
    t.image.push_back(static_cast<std::int16_t>(t.B - m));  // base 1, reversed by the map
    // rng() % 4 - 1 lies in -1..2, so code 3 never occurs and -1 reaches the missing slot.
    t.type.push_back(static_cast<std::int8_t>(rng() % 4) - 1);  // -1: below the base
  }
  for (int c = 0; c < t.B; ++c) t.image_map.push_back(t.B - 1 - c);
  t.type_map = {0, 1, 2, 1, 2};  // codes 0..3, then missing codes -> type 2
  return t;
}

struct Sets {
  std::vector<std::vector<double>> a, b, c;
  StreamOutput output;
  // a holds B*T*T values per set, b holds B*T values with any and B*T*T without, and c holds B*T;
  // pointers are taken only after every set has been built.
  Sets(std::size_t sets, int B, int T, bool any, double fill = 0.0) {
    const std::size_t BT = static_cast<std::size_t>(B) * T;
    for (std::size_t s = 0; s < sets; ++s) {
      a.emplace_back(BT * T, fill);
      b.emplace_back(any ? BT : BT * T, fill);
      c.emplace_back(BT, fill);
    }
    for (std::size_t s = 0; s < sets; ++s) {
      output.a.push_back(a[s].data());
      output.b.push_back(b[s].data());
      output.c.push_back(c[s].data());
    }
  }
  // Only the arrays are compared, not the output pointers.
  bool operator==(const Sets& o) const { return a == o.a && b == o.b && c == o.c; }
};

}  // namespace

TEST(StreamTotals, AnyBudgetAndThreadCountGiveTheStoreValues) {
  // The sizes include an empty image and an image with one row.
  const Table t = table({30, 0, 12, 45, 1, 20}, 3);
  StreamOptions o;
  o.radii = {0.5, 1.25};
  o.n_types = t.T;
  // The store: rows stably ordered by image, types through the map.
  std::vector<double> x, y;
  std::vector<int> type, offsets{0};
  for (int m = 0; m < t.B; ++m) {
    for (std::size_t i = 0; i < t.x.size(); ++i)
      if (t.image_map[t.image[i] - 1] == m) {
        x.push_back(t.x[i]);
        y.push_back(t.y[i]);
        type.push_back(t.type_map[t.type[i] < 0 ? 4 : t.type[i]]);
      }
    offsets.push_back(static_cast<int>(x.size()));
  }
  for (bool any : {false, true}) {
    o.any = any;
    raravuzi::Dataset d(x, y, type, offsets, t.T);
    const auto want = d.multi_radius_totals(o.radii, any, raravuzi::VarianceMode::exact, 0);
    for (std::int64_t budget : {1, 31, 44, 58, 1000})
      for (int threads : {1, 3, 8}) {
        Sets got(2, t.B, t.T, any);
        raravuzi::stream_totals(t.columns(), t.maps(), o, got.output, threads, budget);
        for (std::size_t k = 0; k < 2; ++k) {
          // With any, a is compared with the any totals and b with self_expected; without it, with
          // totals and sq.
          EXPECT_EQ(got.a[k], any ? want.any[k] : want.totals[k]) << budget << " " << threads;
          EXPECT_EQ(got.b[k], any ? want.self_expected[k] : want.sq[k]);
          EXPECT_EQ(got.c[k], want.self_var[k]);
        }
        Sets rows(2, t.B, t.T, any);
        raravuzi::rows_totals(t.columns(), t.maps(), o, rows.output, threads);
        // rows_totals and batch_totals must match the streamed result exactly, for every budget
        // and thread count.
        EXPECT_TRUE(rows == got);
        Sets batch(2, t.B, t.T, any);
        std::vector<int> slot(static_cast<std::size_t>(t.B));
        // An identity slot map writes image m into output slot m.
        for (int m = 0; m < t.B; ++m) slot[m] = m;
        raravuzi::batch_totals(x.data(), y.data(), type.data(), offsets.data(), t.B, slot.data(),
                               o, batch.output, threads);
        EXPECT_TRUE(batch == got);
      }
  }
}

TEST(StreamTotals, RowsTotalsLeavesImagesWithoutRowsAlone) {
  const Table t = table({5, 0, 6}, 4);
  StreamOptions o;
  o.radii = {1};
  o.n_types = t.T;
  Sets got(1, t.B, t.T, false, -1.0);
  raravuzi::rows_totals(t.columns(), t.maps(), o, got.output, 2);
  // T * T = 9 values per image, so a[9..17] belongs to image 1, which has no rows.
  const std::size_t T2 = 9;
  for (std::size_t j = T2; j < 2 * T2; ++j) EXPECT_EQ(got.a[0][j], -1.0);  // image 1
  EXPECT_NE(got.a[0][0], -1.0);
  Sets streamed(1, t.B, t.T, false, -1.0);
  raravuzi::stream_totals(t.columns(), t.maps(), o, streamed.output, 2, 100);
  // Unlike rows_totals, stream_totals writes zeros for the empty image.
  for (std::size_t j = T2; j < 2 * T2; ++j) EXPECT_EQ(streamed.a[0][j], 0.0);  // an empty image
}

TEST(StreamTotals, RefusalsOfTheCore) {
  const Table t = table({4, 3}, 5);
  StreamOptions o;
  o.radii = {1, 2};
  o.n_types = t.T;
  Sets one(1, t.B, t.T, false);
  // Two radii with only one output set must be refused.
  EXPECT_EQ(message_of([&] { raravuzi::stream_totals(t.columns(), t.maps(), o, one.output, 1, 10); }),
            "one set of output arrays (a, b, c) per radius");
  Sets two(2, t.B, t.T, false);
  CellColumns short_y = t.columns();
  // The y column is made one element shorter than the others.
  short_y.y.n -= 1;
  EXPECT_EQ(message_of([&] { raravuzi::rows_totals(short_y, t.maps(), o, two.output, 1); }),
            "x, y and the codes differ in length");
  const int off[1] = {0};
  EXPECT_EQ(message_of([&] {
              raravuzi::batch_totals(nullptr, nullptr, nullptr, off, 0, nullptr, o, two.output, 1);
            }),
            "no images in the batch");
  // A worker's error comes back on the calling thread.
  o.radii = {2, 1};
  // Decreasing radii are refused even with four worker threads, and the message reaches the
  // caller.
  EXPECT_EQ(message_of([&] { raravuzi::stream_totals(t.columns(), t.maps(), o, two.output, 4, 10); }),
            "radii must be positive and increasing");
  CodeMaps negative = t.maps();
  negative.n_images = -1;
  o.radii = {1, 2};
  EXPECT_EQ(message_of([&] { raravuzi::stream_totals(t.columns(), negative, o, two.output, 1, 10); }),
            "n_images must be a non-negative integer");
}
