// The k-nearest-neighbour sweep inside one image. The order of equal
// distances is part of the result (cells on a pixel grid tie often), so the
// sort by y and the sweep follow fixed steps: any other sort would order equal
// y values differently.
#include "shared/knn_sweep.h"

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace raravuzi {

namespace {

// The largest finite double but one: a slot holding it is still empty.
constexpr double kFarAway = 1.7976931348623155e308;

// Sorts v[1..c] ascending and carries index[1..c] along: Singleton's
// quicksort (moving pivot fraction, explicit stack, insertion sort for short
// pieces away from the left end), step for step, because the order it leaves
// equal values in decides the order of equally distant neighbours.
void singleton_sort(double* v, int* index, int c, std::vector<std::pair<int, int>>& stack) {
  auto swap_at = [&](int a, int b) {
    std::swap(v[a], v[b]);
    std::swap(index[a], index[b]);
  };
  stack.clear();
  int i = 1, j = c;
  double r = 0.375;
  enum { kA, kB, kD, kE } step = kA;
  for (;;) {
    switch (step) {
      case kA:
        if (i < j) {
          if (r < 0.5898437)
            r += 0.0390625;
          else
            r -= 0.21875;
          step = kB;
        } else {
          step = kE;
        }
        break;
      case kB: {
        int lo = i;
        const int p = i + static_cast<int>(static_cast<double>(j - i) * r);
        double t = v[p];
        if (v[i] > t) {
          swap_at(i, p);
          t = v[p];
        }
        int hi = j;
        if (v[j] < t) {
          swap_at(j, p);
          t = v[p];
          if (v[i] > t) {
            swap_at(i, p);
            t = v[p];
          }
        }
        // v[i] <= t <= v[j] bound both scans.
        for (;;) {
          do --hi;
          while (v[hi] > t);
          do ++lo;
          while (v[lo] < t);
          if (lo > hi) break;
          swap_at(hi, lo);
        }
        // Keep the shorter piece, so the stack stays logarithmic.
        if (hi - i <= j - lo) {
          stack.emplace_back(lo, j);
          j = hi;
        } else {
          stack.emplace_back(i, hi);
          i = lo;
        }
        step = kD;
        break;
      }
      case kD:
        if (j - i > 10) {
          step = kB;
        } else if (i == 1) {
          step = kA;
        } else {
          // v[i - 1] is no larger than any value here and would stop each move;
          // the bound on pos only matters for values that do not compare (NaN).
          for (int q = i; q < j; ++q) {
            if (v[q] > v[q + 1]) {
              const double val = v[q + 1];
              const int idx = index[q + 1];
              int pos = q;
              do {
                v[pos + 1] = v[pos];
                index[pos + 1] = index[pos];
                --pos;
              } while (pos >= i && v[pos] > val);
              v[pos + 1] = val;
              index[pos + 1] = idx;
            }
          }
          step = kE;
        }
        break;
      case kE:
        if (stack.empty()) return;
        i = stack.back().first;
        j = stack.back().second;
        stack.pop_back();
        step = kD;
        break;
    }
  }
}

// Offers candidate p at squared distance d2 to the k best slots; returns the
// new k-th best distance. Equal distances keep the one found first in front.
inline double offer(double d2, int p, double* best_d, int* best_p, int k) {
  int s = k - 1;
  best_d[s] = d2;
  best_p[s] = p;
  while (s > 0 && best_d[s - 1] > d2) {
    best_d[s] = best_d[s - 1];
    best_p[s] = best_p[s - 1];
    best_d[s - 1] = d2;
    best_p[s - 1] = p;
    --s;
  }
  return best_d[k - 1];
}

}  // namespace

void knn_segment(const double* x, const double* y, int c, int k, int first_row, int* out,
                 KnnScratch& scratch) {
  const std::size_t cs = static_cast<std::size_t>(c);
  if (scratch.v.size() < cs + 1) {
    scratch.v.resize(cs + 1);
    scratch.index.resize(cs + 1);
    scratch.sx.resize(cs);
  }
  if (scratch.best_d.size() < static_cast<std::size_t>(k)) {
    scratch.best_d.resize(k);
    scratch.best_p.resize(k);
  }
  double* v = scratch.v.data();
  int* index = scratch.index.data();
  for (int q = 1; q <= c; ++q) {
    v[q] = y[q - 1];
    index[q] = q;
  }
  singleton_sort(v, index, c, scratch.stack);

  // After the sort the y values in sorted order are v itself, shifted by one.
  const double* sy = v + 1;
  const int* pos = index + 1;  // 1-based segment positions
  double* sx = scratch.sx.data();
  for (int q = 0; q < c; ++q) sx[q] = x[pos[q] - 1];

  double* best_d = scratch.best_d.data();
  int* best_p = scratch.best_p.data();
  const std::size_t ks = static_cast<std::size_t>(k);
  for (int q = 0; q < c; ++q) {
    for (int s = 0; s < k; ++s) {
      best_d[s] = kFarAway;
      best_p[s] = -1;
    }
    double b = kFarAway;
    const double xq = sx[q], yq = sy[q];
    for (int p = q - 1; p >= 0; --p) {
      const double dy = yq - sy[p];
      const double dy2 = dy * dy;
      if (dy2 > b) break;
      const double dx = sx[p] - xq;
      const double d2 = dx * dx + dy2;
      if (d2 < b) b = offer(d2, p, best_d, best_p, k);
    }
    for (int p = q + 1; p < c; ++p) {
      const double dy = sy[p] - yq;
      const double dy2 = dy * dy;
      if (dy2 > b) break;
      const double dx = sx[p] - xq;
      const double d2 = dx * dx + dy2;
      if (d2 < b) b = offer(d2, p, best_d, best_p, k);
    }
    int* row = out + static_cast<std::size_t>(pos[q] - 1) * ks;
    for (int s = 0; s < k; ++s)
      row[s] = best_p[s] < 0 ? -1 : pos[best_p[s]] - 1 + first_row;
  }
}

void check_knn_arguments(int k, int n_threads) {
  if (k < 1) throw std::invalid_argument("k must be a positive integer");
  if (n_threads < 1) throw std::invalid_argument("n_threads must be positive");
}

}  // namespace raravuzi
