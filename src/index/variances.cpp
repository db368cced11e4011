// Exact variances of the same-type neighbour statistics of an image when its
// type labels are permuted at random, from falling-factorial moments of the
// hypergeometric labelling.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "index/dataset.h"
#include "index/variances.h"

namespace raravuzi {

namespace {

// Rounding in the moment sums can leave a tiny (even negative) value where the
// true variance is 0.
constexpr long double kRelativeFloor = 1e-11L;

}  // namespace

void add_unrelated_pairs(const std::vector<double>& H, int c, std::vector<double>& U) {
  std::vector<std::size_t> present;
  for (std::size_t a = 0; a < H.size(); ++a)
    if (H[a] != 0) present.push_back(a);
  for (std::size_t a : present)
    for (std::size_t b : present) U[a + b] += H[a] * H[b];
  for (std::size_t a : present) {
    U[a] -= 2.0 * (c - 1) * H[a];
    U[2 * a] -= H[a];
  }
}

double permutation_moment_variance(const PermutationMoments& pm, std::int64_t m, bool any) {
  const std::int64_t cells = pm.n_cells;
  if (!(m > 1 && m < cells)) return 0;
  const long double n = static_cast<long double>(cells);
  const long double ml = static_cast<long double>(m);
  // p[i]: probability that i given cells all carry the type.
  long double p[5] = {1, 0, 0, 0, 0};
  for (int i = 1; i <= 4 && m >= i; ++i) p[i] = p[i - 1] * (ml - i + 1) / (n - i + 1);

  if (!any) {
    const long double S = pm.edges, M = pm.mutual_edges, Q = pm.degree_pairs;
    const long double R = pm.degree_by_in, Z = pm.squared_in;
    const long double h = (ml - 1) / (n - 1);
    const long double e2 = (Q - 2 * M) * p[3] + p[2] * (S + M) + (M + S * S - S - Q) * p[4];
    const long double v = e2 - 2 * h * ((S * S - R) * p[3] + p[2] * R) +
                          h * h * (Z * p[1] + p[2] * (S * S - Z));
    return v > (e2 + 1) * kRelativeFloor ? static_cast<double>(v) : 0.0;
  }

  // The ratios of binomial coefficients run as products of one factor per
  // listed cell. Taken as exp of log-gamma differences in double they would
  // lose about n log n ulps, which the cancellation in E - E^2 + p2 O turns
  // into visible error once images hold 10^5 cells.
  // r(a) = C(n - 1 - a, m - 1) / C(n - 1, m - 1): no cell among a given ones
  // carries one of the other m - 1 labels; 0 once a > n - m.
  const long double room = n - ml;
  long double e = 0;
  const std::vector<double>& H = pm.degree_hist;
  long double r = 1;
  for (std::size_t a = 0; a < H.size(); ++a) {
    const long double al = static_cast<long double>(a);
    if (a > 0) r = al > room ? 0 : r * (room - (al - 1)) / (n - al);
    if (H[a] != 0) e += static_cast<long double>(H[a]) * (1 - r);
  }
  e *= ml / n;

  // r2(s) = C(n - 2 - s, m - 2) / C(n - 2, m - 2): the same for a pair of
  // typed cells and s cells listed by either.
  long double o = n * (n - 1);
  const std::vector<double>& U = pm.union_hist;
  long double r2 = 1;
  for (std::size_t s = 0; s < U.size(); ++s) {
    const long double sl = static_cast<long double>(s);
    if (s > 0) {
      if (sl > room) break;  // no room left for the type outside both lists
      r2 = r2 * (room - (sl - 1)) / (n - 1 - sl);
    }
    if (U[s] != 0) o += static_cast<long double>(U[s]) * r2;
  }
  const long double v = e - e * e + p[2] * o;
  return v > (e * e + 1) * kRelativeFloor ? static_cast<double>(v) : 0.0;
}

// Compressed lists handed in by callers index the image's cells directly, so a
// list that does not fit the image would read and write outside its arrays.
void check_neighbour_lists(int c, const std::vector<std::int64_t>& starts,
                           const std::vector<int>& neighbours) {
  bool ok = starts.size() == static_cast<std::size_t>(c) + 1 && starts[0] == 0 &&
            starts[c] == static_cast<std::int64_t>(neighbours.size());
  for (int i = 0; ok && i < c; ++i) ok = starts[i] <= starts[i + 1];
  for (std::size_t e = 0; ok && e < neighbours.size(); ++e)
    ok = neighbours[e] >= 0 && neighbours[e] < c;
  // A cell listed twice, or in its own list, would push the shared-neighbour
  // counts past the degree sums that size the histograms.
  std::vector<int> seen_by(ok ? static_cast<std::size_t>(c) : 0, -1);
  for (int i = 0; ok && i < c; ++i) {
    seen_by[i] = i;
    for (std::int64_t e = starts[i]; ok && e < starts[i + 1]; ++e) {
      ok = seen_by[neighbours[e]] != i;
      seen_by[neighbours[e]] = i;
    }
  }
  if (!ok) throw std::invalid_argument("neighbour lists do not fit the image");
}

bool Dataset::has_varying_type(int image) const {
  const int c = image_offsets[image + 1] - image_offsets[image];
  const std::size_t base = static_cast<std::size_t>(image) * static_cast<std::size_t>(n_types);
  for (int t = 0; t < n_types; ++t) {
    const int nt = type_start[base + t + 1] - type_start[base + t];
    if (nt > 1 && nt < c) return true;
  }
  return false;
}

void Dataset::self_variance_from_lists(int image, const std::vector<std::int64_t>& starts,
                                       const std::vector<int>& neighbours, bool any,
                                       double* out) const {
  if (image < 0 || image >= n_images()) throw std::invalid_argument("image index out of range");
  const int c = image_offsets[image + 1] - image_offsets[image];
  if (!has_varying_type(image)) return;
  check_neighbour_lists(c, starts, neighbours);

  const std::size_t nc = static_cast<std::size_t>(c);
  std::vector<std::int64_t> in_deg(nc, 0);
  for (int v : neighbours) ++in_deg[v];
  // Reverse lists, sources walked in ascending order so each comes out sorted.
  std::vector<std::int64_t> rev_start(nc + 1, 0);
  for (std::size_t i = 0; i < nc; ++i) rev_start[i + 1] = rev_start[i] + in_deg[i];
  std::vector<int> rev(neighbours.size());
  {
    std::vector<std::int64_t> cursor(rev_start.begin(), rev_start.end() - 1);
    for (int i = 0; i < c; ++i)
      for (std::int64_t e = starts[i]; e < starts[i + 1]; ++e) rev[cursor[neighbours[e]]++] = i;
  }

  PermutationMoments pm;
  pm.n_cells = c;
  if (!any) {
    std::vector<unsigned char> mark(nc, 0);
    std::int64_t S = 0, M = 0;
    long double Q = 0, R = 0, Z = 0;
    for (int i = 0; i < c; ++i) {
      for (std::int64_t e = starts[i]; e < starts[i + 1]; ++e) mark[neighbours[e]] = 1;
      for (std::int64_t e = rev_start[i]; e < rev_start[i + 1]; ++e) M += mark[rev[e]];
      for (std::int64_t e = starts[i]; e < starts[i + 1]; ++e) mark[neighbours[e]] = 0;
      const std::int64_t out_i = starts[i + 1] - starts[i];
      const long double in_i = static_cast<long double>(in_deg[i]);
      const long double d = static_cast<long double>(out_i) + in_i;
      S += out_i;
      Q += d * (d - 1);
      R += d * in_i;
      Z += in_i * in_i;
    }
    pm.edges = static_cast<long double>(S);
    pm.mutual_edges = static_cast<long double>(M);
    pm.degree_pairs = Q;
    pm.degree_by_in = R;
    pm.squared_in = Z;
  } else {
    // Degree sums index the histograms; kept 64-bit like every count here.
    std::size_t D = 0;
    for (int i = 0; i < c; ++i) D = std::max(D, static_cast<std::size_t>(starts[i + 1] - starts[i]));
    std::vector<double>& H = pm.degree_hist;
    std::vector<double>& U = pm.union_hist;
    H.assign(D + 1, 0.0);
    for (int i = 0; i < c; ++i) H[starts[i + 1] - starts[i]] += 1;
    U.assign(2 * D + 1, 0.0);
    add_unrelated_pairs(H, c, U);

    // Correct the pairs that are related: joined in a direction, or sharing a
    // listed cell. Each unordered pair is met once, from its smaller cell.
    std::vector<unsigned char> link(nc, 0);  // 1: listed by l, 2: lists l
    std::vector<int> shared(nc, 0);
    std::vector<int> partners;
    partners.reserve(nc);
    auto touch = [&](int p) {
      if (link[p] == 0 && shared[p] == 0) partners.push_back(p);
    };
    for (int l = 0; l < c; ++l) {
      for (std::int64_t e = starts[l]; e < starts[l + 1]; ++e) {
        const int u = neighbours[e];
        if (u > l) {
          touch(u);
          link[u] |= 1;
        }
      }
      for (std::int64_t e = rev_start[l]; e < rev_start[l + 1]; ++e) {
        const int p = rev[e];
        if (p > l) {
          touch(p);
          link[p] |= 2;
        }
      }
      for (std::int64_t e = starts[l]; e < starts[l + 1]; ++e) {
        const int u = neighbours[e];
        const int* first = rev.data() + rev_start[u];
        const int* last = rev.data() + rev_start[u + 1];
        for (const int* q = std::upper_bound(first, last, l); q != last; ++q)
          if (shared[*q]++ == 0 && link[*q] == 0) partners.push_back(*q);
      }
      const std::size_t a = static_cast<std::size_t>(starts[l + 1] - starts[l]);
      for (int p : partners) {
        const std::size_t b = static_cast<std::size_t>(starts[p + 1] - starts[p]);
        if (link[p] & 1) {
          U[a] += 2;
          if (link[p] & 2) U[b] += 2;
        } else if (link[p] & 2) {
          U[b] += 2;
        } else {
          U[a + b - shared[p]] += 2;
        }
        U[a + b] -= 2;
        link[p] = 0;
        shared[p] = 0;
      }
      partners.clear();
    }
  }

  const std::size_t base = static_cast<std::size_t>(image) * static_cast<std::size_t>(n_types);
  for (int t = 0; t < n_types; ++t)
    out[t] = permutation_moment_variance(pm, type_start[base + t + 1] - type_start[base + t], any);
}

std::vector<double> Dataset::self_variances(bool use_knn, bool any, VarianceMode mode,
                                            int sample) const {
  check_neighbour_relation(use_knn);
  const std::size_t T = static_cast<std::size_t>(n_types);
  std::vector<double> out(static_cast<std::size_t>(n_images()) * T, 0.0);
  const bool approx = approximates(mode) && any && !use_knn;
  std::vector<std::int64_t> starts;
  std::vector<int> neighbours;
  for (int m = 0; m < n_images(); ++m) {
    if (!has_varying_type(m)) continue;
    own_neighbour_lists(m, use_knn, starts, neighbours);
    double* at = out.data() + static_cast<std::size_t>(m) * T;
    if (approx)
      self_variance_approx(m, starts, neighbours, radius, mode, sample, at);
    else
      self_variance_from_lists(m, starts, neighbours, any, at);
  }
  return out;
}

}  // namespace raravuzi
