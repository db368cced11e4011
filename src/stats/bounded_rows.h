// The bounded scale of the image-row builders, kept to src/stats: each raw
// row's n becomes the room the statistic has in the direction of the overall
// excess, E below the null and n - E above it.
#pragma once

#include <cstddef>

#include "stats/image_rows.h"

namespace raravuzi {
namespace detail {

// D = sum of O - E over the raw rows; n becomes E when D < 0, else n - E, and
// rows whose new n is not at least 1 (NaN included) are dropped.
inline ImageRows bounded_rows(const ImageRows& raw) {
  double D = 0;
  for (std::size_t i = 0; i < raw.O.size(); ++i) D += raw.O[i] - raw.E[i];
  ImageRows rows;
  for (std::size_t i = 0; i < raw.O.size(); ++i) {
    const double n = D < 0 ? raw.E[i] : raw.n[i] - raw.E[i];
    if (!(n >= 1)) continue;
    rows.img.push_back(raw.img[i]);
    rows.O.push_back(raw.O[i]);
    rows.E.push_back(raw.E[i]);
    rows.n.push_back(n);
    rows.v.push_back(raw.v[i]);
  }
  return rows;
}

}  // namespace detail
}  // namespace raravuzi
