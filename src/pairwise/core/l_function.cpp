// The two L-function cores share one grid search and one summary; they differ
// only in how an ordered pair of points turns into weighted type pairs.
#include "pairwise/core/l_function.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace talvo {

namespace {

constexpr double kPi = 3.141592653589793;

// Per-call accumulators: pair weights per bin and ordered type pair, and
// which types were met at either end (per bin under edge correction).
struct Accumulator {
  std::size_t K = 0, e = 0;
  bool edge = false;
  std::vector<double> acc;  // (k * K + f) * K + t
  std::vector<char> seenFrom, seenTo, binUsed;
  std::vector<int> firstBin;
  std::vector<double> invFraction;  // sorted position p, bin k at p * e + k

  // Adds weight w of from type a and to type c for a pair in bin V whose from
  // point sits at sorted position p.
  void add(std::size_t V, std::size_t p, int a, int c, double w) {
    const std::size_t ua = static_cast<std::size_t>(a), uc = static_cast<std::size_t>(c);
    // Local pointers: the flag stores below may alias anything else.
    double* cell = acc.data() + ua * K + uc;
    char* from = seenFrom.data() + ua;
    char* to = seenTo.data() + uc;
    if (!edge) {
      cell[V * K * K] += w;
      binUsed[V] = 1;
      *from = 1;
      *to = 1;
      return;
    }
    // Under edge correction a pair counts for every radius its bin reaches,
    // so the bins are cumulative already.
    const double* inv = invFraction.data() + p * e;
    const std::size_t KK = K * K, last = e;
    for (std::size_t k = static_cast<std::size_t>(firstBin[V]); k < last; ++k) {
      cell[k * KK] += inv[k] * w;
      from[K * k] = 1;
      to[K * k] = 1;
    }
  }
};

// Cell side h >= r_e / 2 and (nx + 1) x (ny + 1) cells. Any side of at least
// r_e / 2 still puts every pair within r_e in reach of the two-cell search, so
// an image far wider than its search radius gets wider cells instead of a grid
// that overflows the counts or memory.
struct GridShape {
  double h;
  int nx, ny;
};

GridShape gridShape(double spanX, double spanY, double re, int n) {
  // At most four cells per point, or 2^22 cells for a small pattern.
  const double cap = std::max(4.0 * static_cast<double>(n), 4194304.0);
  double h = std::max(re * 0.5, std::numeric_limits<double>::denorm_min());
  for (;;) {
    if (!(h < std::numeric_limits<double>::infinity())) return {h, 0, 0};
    const double fx = std::floor(spanX / h), fy = std::floor(spanY / h);
    if ((fx + 1.0) * (fy + 1.0) <= cap) return {h, static_cast<int>(fx), static_cast<int>(fy)};
    h *= 2.0;
  }
}

// Column or row of a coordinate offset q >= 0 from the minimum: trunc(q / h)
// clipped to the last one (NaN lands there too).
inline int cellOf(double q, double h, int last) {
  const double c = q / h;
  return c < last ? static_cast<int>(c) : last;
}

// The largest squared distance whose square root is at most r: comparing d2
// with it decides sqrt(d2) <= r exactly without a square root per pair.
double squaredReach(double r) {
  if (!(r >= 0)) return r;  // NaN never reached; a negative radius reaches nothing
  double t = r * r;
  const double inf = std::numeric_limits<double>::infinity();
  while (t > 0 && std::sqrt(t) > r) t = std::nextafter(t, 0.0);
  while (t < inf && std::sqrt(std::nextafter(t, inf)) <= r) t = std::nextafter(t, inf);
  return t;
}

// Runs the whole core. pairs.sort(perm) is told the input point at each
// sorted position once; pairs.terms(p, q, V, acc) then adds the terms of the
// ordered pair of the points at sorted positions p -> q, found in bin V.
template <class PairTerms>
void lCore(const double* x, const double* y, int n, int nTypes, const std::vector<double>& radii,
           const std::vector<double>& binRadii, const std::vector<double>& intensity,
           double area, const double* edgeFraction, bool edgeCorrect, double* out,
           PairTerms& pairs) {
  const std::size_t K = static_cast<std::size_t>(nTypes);
  std::fill(out, out + K * K, std::numeric_limits<double>::quiet_NaN());
  if (n <= 0 || radii.size() < 2) return;
  const std::size_t e = radii.size() - 1;
  const double re = radii[e];
  if (!(re > 0)) return;
  const std::size_t un = static_cast<std::size_t>(n);

  Accumulator A;
  A.K = K;
  A.e = e;
  A.edge = edgeCorrect;
  A.acc.assign(e * K * K, 0.0);
  A.seenFrom.assign(K * e, 0);
  A.seenTo.assign(K * e, 0);
  A.binUsed.assign(e, 0);
  A.firstBin.assign(e, static_cast<int>(e));
  for (std::size_t b = 0; b < e; ++b)
    for (std::size_t m = e; m-- > 0;) {
      if (!(radii[m + 1] >= binRadii[b])) break;
      A.firstBin[b] = static_cast<int>(m);
    }

  double minX = x[0], maxX = x[0], minY = y[0], maxY = y[0];
  for (std::size_t i = 1; i < un; ++i) {
    minX = std::min(minX, x[i]);
    maxX = std::max(maxX, x[i]);
    minY = std::min(minY, y[i]);
    maxY = std::max(maxY, y[i]);
  }
  const GridShape g = gridShape(maxX - minX, maxY - minY, re, n);
  const std::size_t cols = static_cast<std::size_t>(g.nx) + 1;
  const std::size_t cells = cols * (static_cast<std::size_t>(g.ny) + 1);

  // Stable counting sort of the points by cell.
  std::vector<int> cellOfPoint(un);
  std::vector<int> start(cells + 1, 0);
  for (std::size_t i = 0; i < un; ++i) {
    const std::size_t c =
        static_cast<std::size_t>(cellOf(y[i] - minY, g.h, g.ny)) * cols +
        static_cast<std::size_t>(cellOf(x[i] - minX, g.h, g.nx));
    cellOfPoint[i] = static_cast<int>(c);
    ++start[c + 1];
  }
  for (std::size_t c = 0; c < cells; ++c) start[c + 1] += start[c];
  std::vector<int> perm(un);
  {
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < un; ++i) perm[static_cast<std::size_t>(fill[cellOfPoint[i]]++)] = static_cast<int>(i);
  }
  std::vector<double> sx(un), sy(un);
  for (std::size_t p = 0; p < un; ++p) {
    sx[p] = x[perm[p]];
    sy[p] = y[perm[p]];
  }
  pairs.sort(perm);
  if (edgeCorrect) {
    A.invFraction.resize(un * e);
    for (std::size_t p = 0; p < un; ++p)
      for (std::size_t k = 0; k < e; ++k)
        A.invFraction[p * e + k] = 1.0 / edgeFraction[static_cast<std::size_t>(perm[p]) + un * k];
  }

  const double re2 = re * re;
  std::vector<double> reach(e);
  for (std::size_t b = 0; b < e; ++b) reach[b] = squaredReach(radii[b + 1]);
  // With ascending radii the bin is the number of radii the pair lies beyond.
  const bool ascending = std::is_sorted(reach.begin(), reach.end());
  // Tests point p against the sorted positions [from, to).
  const double* X = sx.data();
  const double* Y = sy.data();
  const double* Rb = reach.data();
  auto scan = [&, X, Y, Rb, e, re2](std::size_t p, std::size_t from, std::size_t to) {
    const double px = X[p], py = Y[p];
    for (std::size_t q = from; q < to; ++q) {
      const double dx = X[q] - px, dy = Y[q] - py;
      const double d2 = dx * dx + dy * dy;
      if (d2 > re2) continue;
      std::size_t V = 0;
      if (ascending) {
        for (std::size_t b = 0; b < e; ++b) V += Rb[b] < d2;
      } else {
        while (V < e && !(d2 <= Rb[V])) ++V;
      }
      if (V == e) continue;
      pairs.terms(p, q, V, A);
      pairs.terms(q, p, V, A);
    }
  };
  // Each point looks forward only: the rest of its cell, two cells to the
  // right, and five cells in each of the two rows below.
  for (int row = 0; row <= g.ny; ++row)
    for (int col = 0; col <= g.nx; ++col) {
      const std::size_t c = static_cast<std::size_t>(row) * cols + static_cast<std::size_t>(col);
      const std::size_t end = static_cast<std::size_t>(start[c + 1]);
      const std::size_t right =
          col < g.nx ? static_cast<std::size_t>(start[c + 1 + (col + 2 <= g.nx ? 2 : 1)]) : end;
      for (std::size_t p = static_cast<std::size_t>(start[c]); p < end; ++p) {
        scan(p, p + 1, right);
        for (int r = row + 1; r <= std::min(row + 2, g.ny); ++r) {
          const std::size_t base = static_cast<std::size_t>(r) * cols;
          scan(p, static_cast<std::size_t>(start[base + static_cast<std::size_t>(std::max(col - 2, 0))]),
               static_cast<std::size_t>(start[base + static_cast<std::size_t>(std::min(col + 2, g.nx)) + 1]));
        }
      }
    }

  for (std::size_t k = 0; k < e; ++k)
    for (std::size_t f = 0; f < K; ++f)
      for (std::size_t t = 0; t < K; ++t) A.acc[(k * K + f) * K + t] /= intensity[t] * intensity[f] * area;

  double radiusSum = 0;
  for (std::size_t k = 0; k <= e; ++k) radiusSum += radii[k];
  for (std::size_t f = 0; f < K; ++f)
    for (std::size_t t = 0; t < K; ++t) {
      if (!edgeCorrect) {
        if (!A.seenFrom[f] || !A.seenTo[t]) continue;
        double R = 0, S = 0;
        for (std::size_t k = 0; k < e; ++k) {
          if (!A.binUsed[k]) continue;
          R += A.acc[(k * K + f) * K + t];
          S += std::sqrt(R / kPi);
        }
        out[f + K * t] = S - radiusSum;
      } else {
        double S = 0;
        int m = 0;
        for (std::size_t k = 0; k < e; ++k) {
          if (!A.seenFrom[f + K * k] || !A.seenTo[t + K * k]) continue;
          S += std::sqrt(A.acc[(k * K + f) * K + t] / kPi) - radii[k + 1];
          ++m;
        }
        if (m > 0) out[f + K * t] = S / m;
      }
    }
}

}  // namespace

namespace {

// One type per point: types and weights gathered into sorted order, so the
// pair loop reads them beside the coordinates.
struct HardTypes {
  const int* type;
  const double* pointWeight;
  const std::vector<char>& fromFlag;
  const std::vector<char>& toFlag;
  std::vector<int> st;
  std::vector<double> sw;
  std::vector<char> sFrom, sTo;

  void sort(const std::vector<int>& perm) {
    const std::size_t n = perm.size();
    st.resize(n);
    sw.resize(n);
    sFrom.resize(n);
    sTo.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
      const int t = type[perm[p]];
      st[p] = t;
      sw[p] = pointWeight[perm[p]];
      sFrom[p] = fromFlag[static_cast<std::size_t>(t)];
      sTo[p] = toFlag[static_cast<std::size_t>(t)];
    }
  }
  void terms(std::size_t p, std::size_t q, std::size_t V, Accumulator& A) const {
    if (sFrom[p] && sTo[q]) A.add(V, p, st[p], st[q], sw[q]);
  }
};

// Soft membership: every from entry of one point with every to entry of the
// other.
struct Memberships {
  const int* rowptr;
  const int* mtype;
  const double* mweight;
  const std::vector<char>& fromFlag;
  const std::vector<char>& toFlag;
  const std::vector<int>* perm = nullptr;

  void sort(const std::vector<int>& p) { perm = &p; }
  void terms(std::size_t p, std::size_t q, std::size_t V, Accumulator& A) const {
    const int i = (*perm)[p], j = (*perm)[q];
    for (int ei = rowptr[i]; ei < rowptr[i + 1]; ++ei) {
      const int a = mtype[ei];
      if (!fromFlag[static_cast<std::size_t>(a)]) continue;
      for (int ej = rowptr[j]; ej < rowptr[j + 1]; ++ej) {
        const int c = mtype[ej];
        if (!toFlag[static_cast<std::size_t>(c)]) continue;
        A.add(V, p, a, c, mweight[ej] * mweight[ei]);
      }
    }
  }
};

}  // namespace

void inhomLCore(const double* x, const double* y, const int* type, int n, int nTypes,
                const std::vector<double>& radii, const std::vector<double>& binRadii,
                const std::vector<char>& fromFlag, const std::vector<char>& toFlag,
                const double* pointWeight, const std::vector<double>& intensity, double area,
                const double* edgeFraction, bool edgeCorrect, double* out) {
  HardTypes pairs{type, pointWeight, fromFlag, toFlag, {}, {}, {}, {}};
  lCore(x, y, n, nTypes, radii, binRadii, intensity, area, edgeFraction, edgeCorrect, out, pairs);
}

void weightedLCore(const double* x, const double* y, int n, int nTypes, const int* memberRowptr,
                   const int* memberType, const double* memberWeight,
                   const std::vector<double>& radii, const std::vector<double>& binRadii,
                   const std::vector<char>& fromFlag, const std::vector<char>& toFlag,
                   const std::vector<double>& intensity, double area, const double* edgeFraction,
                   bool edgeCorrect, double* out) {
  Memberships pairs{memberRowptr, memberType, memberWeight, fromFlag, toFlag};
  lCore(x, y, n, nTypes, radii, binRadii, intensity, area, edgeFraction, edgeCorrect, out, pairs);
}

}  // namespace talvo
