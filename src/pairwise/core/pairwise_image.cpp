/*
 * Computes the L-function summaries of one image's requested type pairs and writes them into a
 * strided slice of a result buffer. The image's cells are a slice of the shared coordinate arrays.
 * From that slice the function builds a window: the bounding rectangle, or the convex hull from
 * convexWindow. It then builds a radius grid clipped to the window. It keeps only cells whose
 * types (or membership entries) take part in some pair, and derives per-type intensities over the
 * window area. Under edge correction it adds disc-area fractions. Finally it hands everything to
 * inhomLCore or weightedLCore and maps undefined results to a fill value.
 */
#include "pairwise/core/pairwise_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pairwise/core/l_function.h"

namespace talvo {

namespace {

constexpr double kPi = 3.141592653589793;

// Twice the signed area of triangle h0, h1, p: positive when p lies left of h0→h1, which is a
// counter-clockwise turn.
inline double turn(const Pt& h0, const Pt& h1, const Pt& p) {
  return (h1.x - h0.x) * (p.y - h0.y) - (h1.y - h0.y) * (p.x - h0.x);
}

// The grid radius read back from 15 significant digits, as stored results
// print it.
double printedRadius(double r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", r);
  return std::strtod(buf, nullptr);
}

}  // namespace

std::vector<Pt> convexWindow(std::vector<Pt> pts) {
  std::sort(pts.begin(), pts.end(),
            [](const Pt& a, const Pt& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  std::vector<Pt> h;
  h.reserve(pts.size() + 1);
  for (const Pt& p : pts) {
    while (h.size() >= 2 && turn(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  // The upper chain may only pop points it added itself, so the lower hull's last point stays.
  const std::size_t lower = h.size() + 1;
  // Walks back from the second-to-last sorted point, since the last one already ends the lower
  // chain.
  for (std::size_t i = pts.size() - 1; i-- > 0;) {
    while (h.size() >= lower && turn(h[h.size() - 2], h.back(), pts[i]) <= 0) h.pop_back();
    h.push_back(pts[i]);
  }
  // The upper chain ends on pts[0], which already opens the hull.
  if (h.size() >= 2) h.pop_back();
  return h;
}

void pairwise_image_stats(const PairwiseContext& ctx, std::size_t m, double* out,
                          std::size_t stride, double na) {
  const std::size_t nPairs = ctx.pairFrom.size();
  // Marks every requested pair of this image as undefined.
  auto allNA = [&] {
    for (std::size_t j = 0; j < nPairs; ++j) out[j * stride] = na;
  };
  const std::size_t s = static_cast<std::size_t>(ctx.imageOffsets[m]);
  const std::size_t e = static_cast<std::size_t>(ctx.imageOffsets[m + 1]);
  if (s >= e) return allNA();
  const double* x = ctx.x;
  const double* y = ctx.y;

  double minX = x[s], maxX = x[s], minY = y[s], maxY = y[s];
  for (std::size_t i = s + 1; i < e; ++i) {
    minX = std::min(minX, x[i]);
    maxX = std::max(maxX, x[i]);
    minY = std::min(minY, y[i]);
    maxY = std::max(maxY, y[i]);
  }
  std::vector<Pt> window;
  if (ctx.rectWindow) {
    window = {{minX, minY}, {maxX, minY}, {maxX, maxY}, {minX, maxY}};
  } else {
    std::vector<Pt> pts(e - s);
    for (std::size_t i = s; i < e; ++i) pts[i - s] = {x[i], y[i]};
    window = convexWindow(std::move(pts));
    // With fewer than three hull vertices, all points are collinear or coincide, so there is no
    // window.
    if (window.size() <= 2) return allNA();
  }
  const double area = polygonArea(window);
  // Written negated so that a NaN area is refused as well.
  if (!(area > 0)) return allNA();

  // Caps radii just under half the shorter side. Example: a 100 x 60 box gives rMax ≈ 29.85, so
  // radii {10, 50, 80} become the grid {0, 10, 29.85}; the two clipped radii collapse into one by
  // exact-equality dedup. The grid stays ascending because the radii are.
  const double rMax = std::min(maxX - minX, maxY - minY) / 2.01;
  std::vector<double> grid{0.0};
  for (double r : ctx.radii) {
    const double g = std::min(r, rMax);
    if (std::find(grid.begin(), grid.end(), g) == grid.end()) grid.push_back(g);
  }
  const std::size_t nBins = grid.size() - 1;
  // No bins remain when radii is empty or every radius is 0.
  if (nBins < 1) return allNA();
  std::vector<double> binRadii(nBins);
  for (std::size_t k = 0; k < nBins; ++k) binRadii[k] = printedRadius(grid[k + 1]);

  // Cells of types that take part in no pair only shape the window.
  const std::size_t K = static_cast<std::size_t>(ctx.nTypes);
  std::vector<double> total(K, 0.0);
  std::vector<double> px, py;
  std::vector<int> ptype, rowptr{0}, etype;
  std::vector<double> eweight;
  auto takesPart = [&](int t) {
    return ctx.fromFlag[static_cast<std::size_t>(t)] || ctx.toFlag[static_cast<std::size_t>(t)];
  };
  for (std::size_t i = s; i < e; ++i) {
    if (!ctx.softMembership) {
      const int t = ctx.type[i];
      if (!takesPart(t)) continue;
      ptype.push_back(t);
      total[static_cast<std::size_t>(t)] += 1;
    } else {
      // Soft membership keeps a cell only if some entry takes part, so rowptr stays aligned with
      // px/py.
      const std::size_t before = etype.size();
      for (int q = ctx.memberRowptr[i]; q < ctx.memberRowptr[i + 1]; ++q) {
        const int t = ctx.memberType[static_cast<std::size_t>(q)];
        if (!takesPart(t)) continue;
        etype.push_back(t);
        eweight.push_back(ctx.memberWeight[static_cast<std::size_t>(q)]);
        total[static_cast<std::size_t>(t)] += ctx.memberWeight[static_cast<std::size_t>(q)];
      }
      if (etype.size() == before) continue;
      rowptr.push_back(static_cast<int>(etype.size()));
    }
    px.push_back(x[i]);
    py.push_back(y[i]);
  }
  const std::size_t d = px.size();
  if (d == 0) return allNA();

  std::vector<double> intensity(K);
  for (std::size_t t = 0; t < K; ++t) intensity[t] = total[t] / area;

  // Column-major d x nBins, indexed i + d * k; 1 means the disc lies fully inside.
  std::vector<double> fraction(d * nBins, 1.0);
  if (ctx.edgeCorrect) {
    // Each entry is the signed distance to an edge line, positive inside because the window runs
    // counter-clockwise. The minimum over all edges is the distance to the convex boundary.
    std::vector<double> toEdge(d, std::numeric_limits<double>::infinity());
    const std::size_t w = window.size();
    for (std::size_t v = 0; v < w; ++v) {
      const Pt& a = window[v];
      const Pt& b = window[(v + 1) % w];
      const double L = std::hypot(b.x - a.x, b.y - a.y);
      if (L == 0) continue;
      for (std::size_t i = 0; i < d; ++i)
        toEdge[i] =
            std::min(toEdge[i], ((py[i] - a.y) * (b.x - a.x) - (b.y - a.y) * (px[i] - a.x)) / L);
    }
    const std::vector<std::vector<Pt>> polygons{window};
    std::vector<std::size_t> pick;
    std::vector<double> sx, sy, areas;
    for (std::size_t k = 0; k < nBins; ++k) {
      const double r = grid[k + 1];
      // A small tolerance lets discs that just touch an edge still get a computed fraction; the
      // others keep 1.
      const double reach = r + 1e-9 * std::max(r, 1.0);
      pick.clear();
      sx.clear();
      sy.clear();
      for (std::size_t i = 0; i < d; ++i)
        if (reach >= toEdge[i]) {
          pick.push_back(i);
          sx.push_back(px[i]);
          sy.push_back(py[i]);
        }
      areas.assign(pick.size(), 0.0);
      discAreas(sx.data(), sy.data(), pick.size(), r, 128, polygons, areas.data());
      for (std::size_t q = 0; q < pick.size(); ++q)
        fraction[pick[q] + d * k] = areas[q] / (r * kPi * r);
    }
  }

  std::vector<double> result(K * K);
  // Unit weights for hard membership; soft membership needs none.
  const std::vector<double> ones(ctx.softMembership ? 0 : d, 1.0);
  if (!ctx.softMembership)
    inhomLCore(px.data(), py.data(), ptype.data(), static_cast<int>(d), ctx.nTypes, grid,
               binRadii, ctx.fromFlag, ctx.toFlag, ones.data(), intensity, area,
               fraction.data(), ctx.edgeCorrect, result.data());
  else
    weightedLCore(px.data(), py.data(), static_cast<int>(d), ctx.nTypes, rowptr.data(),
                  etype.data(), eweight.data(), grid, binRadii, ctx.fromFlag, ctx.toFlag,
                  intensity, area, fraction.data(), ctx.edgeCorrect, result.data());

  double S = 0;
  for (double g : grid) S += g;
  for (std::size_t j = 0; j < nPairs; ++j) {
    const std::size_t f = static_cast<std::size_t>(ctx.pairFrom[j]);
    const std::size_t t = static_cast<std::size_t>(ctx.pairTo[j]);
    const double v = result[f + K * t];
    if (!std::isnan(v))
      out[j * stride] = v;
    else
      out[j * stride] = ctx.fillAbsent || (total[f] != 0 && total[t] != 0) ? -S : na;
  }
}

}  // namespace talvo
