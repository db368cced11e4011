// Disc areas of a window. One convex counter-clockwise window (the common case)
// is measured by distance tests and, near its boundary, by a cap cut off one
// chord or by integrating the boundary of the overlap; any other window is
// clipped polygon by polygon.
#include "pairwise/core/disc_area.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace talvo {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

// A negative area reads as 0; NaN passes through (std::max would hide it).
inline double nonNegative(double a) { return a < 0 ? 0.0 : a; }

struct Disc {
  std::vector<Pt> off;  // vertex offsets from the centre, counter-clockwise
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  double area = 0;  // of the polygon itself, a little below pi r^2
  double step = 0;
};

Disc makeDisc(double r, int nSegments) {
  if (nSegments >= 0 && nSegments < 3)
    throw std::invalid_argument("nSegments must be at least 3");
  Disc d;
  // A negative count wraps to a size beyond max_size() and is refused there.
  d.off = std::vector<Pt>(static_cast<std::size_t>(nSegments));
  d.step = kTwoPi / nSegments;
  for (std::size_t k = 0; k < d.off.size(); ++k) {
    const double a = static_cast<double>(k) * d.step;
    d.off[k] = {r * std::cos(a), r * std::sin(a)};
    d.minX = std::min(d.minX, d.off[k].x);
    d.maxX = std::max(d.maxX, d.off[k].x);
    d.minY = std::min(d.minY, d.off[k].y);
    d.maxY = std::max(d.maxY, d.off[k].y);
  }
  d.area = polygonArea(d.off);
  return d;
}

// Left turn or straight at every vertex.
bool convexCounterClockwise(const std::vector<Pt>& p) {
  const std::size_t m = p.size();
  if (m < 3) return false;
  for (std::size_t i = 0; i < m; ++i) {
    const Pt& a = p[i];
    const Pt& b = p[(i + 1) % m];
    const Pt& c = p[(i + 2) % m];
    if ((b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x) < 0) return false;
  }
  return true;
}

// Clips the parameter interval [t0, t1] of a piece by one constraint whose
// side values are s0 at its start and s1 at its end; false drops the piece.
inline bool clipInterval(double s0, double s1, double& t0, double& t1) {
  if (s0 >= 0) {
    if (s1 < 0) t1 = std::min(t1, s0 / (s0 - s1));
  } else {
    if (s1 < 0) return false;
    t0 = std::max(t0, s0 / (s0 - s1));
  }
  return true;
}

inline double crossTerm(Pt s, Pt e, double t0, double t1) {
  const Pt p0{s.x + t0 * (e.x - s.x), s.y + t0 * (e.y - s.y)};
  const Pt p1{s.x + t1 * (e.x - s.x), s.y + t1 * (e.y - s.y)};
  return p0.x * p1.y - p0.y * p1.x;
}

// Area of the overlap of a convex window with the disc polygon, from the
// window edges near the centre c (the others cannot cut the disc): the
// boundary of the overlap is the disc's edges inside every near edge's line
// plus the near edges' pieces inside the disc.
double overlapByBoundary(Pt c, const std::vector<Pt>& p, const std::vector<std::size_t>& near,
                         const Disc& d, std::vector<Pt>& seg, std::vector<double>& side) {
  const std::size_t m = p.size(), N = d.off.size(), S = near.size();
  seg.resize(2 * S);
  for (std::size_t s = 0; s < S; ++s) {
    const Pt& a = p[near[s]];
    const Pt& b = p[(near[s] + 1) % m];
    seg[2 * s] = {a.x - c.x, a.y - c.y};
    seg[2 * s + 1] = {b.x - c.x, b.y - c.y};
  }
  // Side values of disc vertices against the near edges, a row of S per
  // vertex; only the first row (for the closing edge) and the two of the
  // current edge are kept, so a fine disc costs no more than a coarse one.
  const auto sideRow = [&](std::size_t k, double* row) {
    for (std::size_t s = 0; s < S; ++s) {
      const Pt a = seg[2 * s], b = seg[2 * s + 1];
      row[s] = (b.x - a.x) * (d.off[k].y - a.y) - (b.y - a.y) * (d.off[k].x - a.x);
    }
  };
  side.resize(3 * S);
  double* const first = side.data();
  double* prev = first + S;
  double* cur = first + 2 * S;
  sideRow(0, first);
  std::copy(first, first + S, prev);
  double sum = 0;
  for (std::size_t k = 1; k <= N; ++k) {
    const std::size_t kn = k == N ? 0 : k;
    if (kn != 0) sideRow(kn, cur);
    const double* next = kn == 0 ? first : cur;
    double t0 = 0, t1 = 1;
    bool keep = true;
    for (std::size_t s = 0; s < S && keep && t0 < t1; ++s)
      keep = clipInterval(prev[s], next[s], t0, t1);
    if (keep && t0 < t1) sum += crossTerm(d.off[k - 1], d.off[kn], t0, t1);
    std::swap(prev, cur);
  }
  for (std::size_t s = 0; s < S; ++s) {
    const Pt a = seg[2 * s], b = seg[2 * s + 1];
    double t0 = 0, t1 = 1;
    bool keep = true;
    for (std::size_t k = 1; k <= N && keep && t0 < t1; ++k) {
      const Pt o0 = d.off[k - 1], o1 = d.off[k == N ? 0 : k];
      const double s0 = (a.y - o0.y) * (o1.x - o0.x) - (a.x - o0.x) * (o1.y - o0.y);
      const double s1 = (b.y - o0.y) * (o1.x - o0.x) - (b.x - o0.x) * (o1.y - o0.y);
      keep = clipInterval(s0, s1, t0, t1);
    }
    if (keep && t0 < t1) sum += crossTerm(a, b, t0, t1);
  }
  return nonNegative(sum * 0.5);
}

void fastPath(const double* x, const double* y, std::uint64_t n, double r, const Disc& d,
              const std::vector<Pt>& p, double* out) {
  const std::size_t m = p.size();
  const long N = static_cast<long>(d.off.size());
  std::vector<double> length(m);
  for (std::size_t i = 0; i < m; ++i) {
    const Pt& b = p[(i + 1) % m];
    length[i] = std::hypot(b.x - p[i].x, b.y - p[i].y);
  }
  std::vector<double> dist(m);
  std::vector<std::size_t> near;
  std::vector<Pt> seg, cap;
  std::vector<double> side, capSide;
  std::vector<std::size_t> capIdx;
  for (std::uint64_t q = 0; q < n; ++q) {
    const Pt c{x[q], y[q]};
    near.clear();
    for (std::size_t i = 0; i < m; ++i) {
      const Pt& b = p[i + 1 == m ? 0 : i + 1];
      dist[i] = length[i] == 0
                    ? r
                    : ((b.x - p[i].x) * (c.y - p[i].y) - (b.y - p[i].y) * (c.x - p[i].x)) / length[i];
      if (dist[i] < r) near.push_back(i);
    }
    if (near.empty()) {
      out[q] = d.area;
      continue;
    }
    const std::size_t e = near.back();
    if (near.size() > 1 || dist[e] < 0) {
      out[q] = overlapByBoundary(c, p, near, d, seg, side);
      continue;
    }
    // One chord: the disc vertices outside the edge's line form a cap around
    // the outward normal, found by scanning a few vertices on either side.
    const Pt& pe = p[e];
    const double ex = p[(e + 1) % m].x - pe.x, ey = p[(e + 1) % m].y - pe.y;
    const double alpha = std::acos(std::min(1.0, dist[e] / r));
    const long j0 = std::lround((std::atan2(ey, ex) - kHalfPi) / d.step);
    const long M = static_cast<long>(std::ceil(alpha / d.step));
    // A scan longer than the polygon would meet vertices twice.
    if (2 * M + 5 > N) {
      out[q] = overlapByBoundary(c, p, near, d, seg, side);
      continue;
    }
    // Side values of the vertices j = -M - 3 .. M + 3 around the normal (the
    // scan and the vertices just beyond it), walked once round the polygon.
    const long lo = -M - 3;
    const std::size_t span = static_cast<std::size_t>(2 * M + 7);
    capIdx.resize(span);
    capSide.resize(span);
    std::size_t ix = static_cast<std::size_t>(((j0 + lo) % N + N) % N);
    for (std::size_t u = 0; u < span; ++u) {
      const Pt& o = d.off[ix];
      capIdx[u] = ix;
      capSide[u] = (c.y + o.y - pe.y) * ex - (c.x + o.x - pe.x) * ey;
      if (++ix == d.off.size()) ix = 0;
    }
    auto idx = [&](long j) { return capIdx[static_cast<std::size_t>(j - lo)]; };
    auto sideOf = [&](long j) { return capSide[static_cast<std::size_t>(j - lo)]; };
    long jlo = M + 3, jhi = -M - 3;
    for (long j = -M - 2; j <= M + 2; ++j)
      if (sideOf(j) < 0) {
        jlo = std::min(jlo, j);
        jhi = std::max(jhi, j);
      }
    if (jlo > jhi) {
      out[q] = d.area;
      continue;
    }
    auto crossing = [&](long ja, long jb) {
      const Pt& a = d.off[idx(ja)];
      const Pt& b = d.off[idx(jb)];
      const double sa = sideOf(ja), t = sa / (sa - sideOf(jb));
      return Pt{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
    };
    cap.clear();
    cap.push_back(crossing(jlo - 1, jlo));
    for (long j = jlo; j <= jhi; ++j) cap.push_back(d.off[idx(j)]);
    cap.push_back(crossing(jhi, jhi + 1));
    out[q] = nonNegative(d.area - polygonArea(cap));
  }
}

void generalPath(const double* x, const double* y, std::uint64_t n, const Disc& d,
                 const std::vector<std::vector<Pt>>& polygons, double* out) {
  const std::size_t N = d.off.size();
  std::vector<Pt> a, b;
  for (std::uint64_t q = 0; q < n; ++q) {
    const Pt c{x[q], y[q]};
    const Pt box[4] = {{c.x + d.minX, c.y + d.minY},
                       {c.x + d.maxX, c.y + d.minY},
                       {c.x + d.maxX, c.y + d.maxY},
                       {c.x + d.minX, c.y + d.maxY}};
    double total = 0;
    for (const auto& poly : polygons) {
      a = poly;
      // The bounding box first: far polygons vanish after a few cheap cuts.
      for (int i = 0; i < 4 && !a.empty(); ++i) {
        clipHalfPlane(a, b, box[i], box[(i + 1) % 4]);
        a.swap(b);
      }
      for (std::size_t k = 0; k < N && !a.empty(); ++k) {
        const Pt& o0 = d.off[k];
        const Pt& o1 = d.off[(k + 1) % N];
        clipHalfPlane(a, b, {c.x + o0.x, c.y + o0.y}, {c.x + o1.x, c.y + o1.y});
        a.swap(b);
      }
      if (a.size() >= 3) total += polygonArea(a);
    }
    out[q] = nonNegative(total);
  }
}

}  // namespace

double polygonArea(const std::vector<Pt>& polygon) {
  if (polygon.empty()) return 0;
  double sum = 0;
  Pt prev = polygon.back();
  for (const Pt& v : polygon) {
    sum += (prev.x + v.x) * (v.y - prev.y);
    prev = v;
  }
  return sum * 0.5;
}

void clipHalfPlane(const std::vector<Pt>& input, std::vector<Pt>& output, Pt a, Pt b) {
  output.clear();
  if (input.empty()) return;
  auto h = [&](const Pt& v) { return (v.y - a.y) * (b.x - a.x) - (v.x - a.x) * (b.y - a.y); };
  Pt prev = input.back();
  double hp = h(prev);
  for (const Pt& v : input) {
    const double hv = h(v);
    if ((hv >= 0) != (hp >= 0)) {
      const double t = hp / (hp - hv);
      output.push_back({prev.x + (v.x - prev.x) * t, prev.y + (v.y - prev.y) * t});
    }
    if (hv >= 0) output.push_back(v);
    prev = v;
    hp = hv;
  }
}

void discAreas(const double* x, const double* y, std::uint64_t n, double r, int nSegments,
               const std::vector<std::vector<Pt>>& polygons, double* out) {
  const Disc d = makeDisc(r, nSegments);
  if (n == 0) return;
  if (polygons.size() == 1 && convexCounterClockwise(polygons[0]))
    fastPath(x, y, n, r, d, polygons[0], out);
  else
    generalPath(x, y, n, d, polygons, out);
}

}  // namespace talvo
