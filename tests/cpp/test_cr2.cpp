// CR2 variance of the contrast against a dense row-level reference (no
// collapse to images, no quadrature), and the refusal of bad values.
#include <gtest/gtest.h>

#include "shared/eigen.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "stats/cr2.h"

namespace {

struct Rows {
  std::vector<int> cluster, image, group;
  std::vector<double> w, r;
};

// Clusters 0..9 (5 per group), 3 images of 4 rows each; weights constant
// within images unless vary.
Rows make_rows(bool vary, unsigned seed) {
  Rows d;
  unsigned state = seed;
  auto unif = [&state]() {
    state = state * 1103515245u + 12345u;
    return ((state >> 8) & 0xffff) / 65536.0;
  };
  for (int c = 0; c < 10; ++c)
    for (int m = 0; m < 3; ++m) {
      const double wi = 0.2 + 5 * unif();
      for (int k = 0; k < 4; ++k) {
        d.cluster.push_back(100 - 7 * c);  // codes unrelated to order
        d.image.push_back(m);
        d.group.push_back(c % 2);
        d.w.push_back(vary ? 0.2 + 5 * unif() : wi);
        d.r.push_back(2 * unif() - 1);
      }
    }
  return d;
}

struct Reference {
  double v_hat, df;
  std::vector<double> e_i;
};

// Rows as units, M^-1/2 by a dense eigendecomposition in extended
// precision, rows of weight 0 left as they are.
using Mat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using Vec = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

Reference reference(const Rows& d) {
  long double info[2] = {0, 0};
  for (std::size_t i = 0; i < d.w.size(); ++i) info[d.group[i]] += d.w[i];
  std::vector<int> order;
  std::map<int, std::vector<std::size_t>> rows;
  for (std::size_t i = 0; i < d.w.size(); ++i) {
    if (!rows.count(d.cluster[i])) order.push_back(d.cluster[i]);
    rows[d.cluster[i]].push_back(i);
  }
  Reference out{0, 0, {}};
  std::vector<long double> a, b;
  std::vector<int> g;
  long double v = 0;
  for (int code : order) {
    std::vector<std::size_t> all = rows[code], pos;
    for (std::size_t i : all)
      if (d.w[i] > 0) pos.push_back(i);
    const int grp = d.group[all[0]];
    const long double I = info[grp], u = grp == 0 ? -1 / I : 1 / I;
    const Eigen::Index n = static_cast<Eigen::Index>(pos.size());
    Vec w(n), r(n), ones = Vec::Ones(n);
    for (Eigen::Index k = 0; k < n; ++k) {
      w(k) = d.w[pos[k]];
      r(k) = d.r[pos[k]];
    }
    const Vec uv = w.array() * w.array().sqrt();
    Mat M = -(uv * uv.transpose()) / I;
    M.diagonal() += w.cwiseProduct(w);
    Eigen::SelfAdjointEigenSolver<Mat> es(M);
    const Mat inv_root = es.eigenvectors() *
                         es.eigenvalues().cwiseSqrt().cwiseInverse().asDiagonal() *
                         es.eigenvectors().transpose();
    const Mat A = w.cwiseSqrt().asDiagonal() * inv_root * w.cwiseSqrt().asDiagonal();
    long double zero_r = 0;
    for (std::size_t i : all)
      if (!(d.w[i] > 0)) zero_r += d.r[i];
    const long double e = u * ((A * r).sum() + zero_r);
    out.e_i.push_back(static_cast<double>(e));
    v += e * e;
    const Vec a1 = A * ones;
    b.push_back(u * u * w.dot(a1.cwiseProduct(a1)));
    a.push_back((A * w).sum() / (I * std::sqrt(I)));
    g.push_back(grp);
  }
  long double tr = 0, fr = 0;
  for (std::size_t j = 0; j < a.size(); ++j)
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (g[j] != g[k]) continue;
      const long double B = j == k ? b[j] - a[j] * a[j] : -a[j] * a[k];
      if (j == k) tr += B;
      fr += B * B;
    }
  out.v_hat = static_cast<double>(v);
  out.df = static_cast<double>(tr * tr / fr);
  return out;
}

void expect_matches(const raravuzi::CR2Result& got, const Reference& want, double tol) {
  EXPECT_NEAR(got.v_hat, want.v_hat, tol * want.v_hat);
  EXPECT_NEAR(got.df, want.df, tol * want.df);
  ASSERT_EQ(got.e_i.size(), want.e_i.size());
  for (std::size_t i = 0; i < want.e_i.size(); ++i)
    EXPECT_NEAR(got.e_i[i], want.e_i[i], tol * std::sqrt(want.v_hat));
}

raravuzi::CR2Result run(const Rows& d) {
  return raravuzi::cr2_wald(d.cluster, d.image, d.group, d.w, d.r);
}

}  // namespace

// Image units (eigen route) and row units (quadrature) against the dense
// row-level operator.
TEST(Cr2Wald, BothRoutesMatchTheRowLevelOperator) {
  for (bool vary : {false, true}) {
    const Rows d = make_rows(vary, 7);
    expect_matches(run(d), reference(d), 1e-12);
  }
}

// Weights over four orders of magnitude (as far as the dense reference stays
// accurate) are within the quadrature's reach.
TEST(Cr2Wald, QuadratureHoldsForWidelySpreadWeights) {
  Rows d = make_rows(true, 11);
  for (std::size_t i = 0; i < d.w.size(); ++i) d.w[i] *= std::pow(10.0, 0.5 * double(i % 9) - 2);
  expect_matches(run(d), reference(d), 1e-12);
}

// A row of weight 0 is left as it is on both routes; its residual counts.
TEST(Cr2Wald, ZeroWeightsAreLeftOutOfTheAdjustment) {
  for (bool vary : {false, true}) {
    Rows d = make_rows(vary, 5);
    // Image 0 of the first cluster (its units stay images), and with vary one
    // row of the second cluster too.
    for (std::size_t i : {0u, 1u, 2u, 3u}) d.w[i] = 0;
    if (vary) d.w[17] = 0;
    const raravuzi::CR2Result got = run(d);
    EXPECT_TRUE(std::isfinite(got.v_hat));
    expect_matches(got, reference(d), 1e-12);
  }
}

TEST(Cr2Wald, OrderOfClustersAndImagesIsFirstAppearance) {
  Rows d;
  d.cluster = {9, 9, 3, 9, 3, 5, 5, 1, 1};
  d.image = {4, 2, 4, 4, 7, 0, 0, 4, 4};
  d.group = {0, 0, 1, 0, 1, 0, 0, 1, 1};
  d.w = {1, 2, 1, 1, 3, 2, 2, 1, 1};
  d.r = {0.5, -0.5, 0.25, 1, -1, 0.5, 0.5, -0.25, 0.75};
  const raravuzi::CR2Result got = run(d);
  EXPECT_EQ(got.cluster_id, (std::vector<int>{9, 3, 5, 1}));
  EXPECT_EQ(got.group, (std::vector<int>{0, 1, 0, 1}));
  ASSERT_EQ(got.image_ids.size(), 4u);
  EXPECT_EQ(got.image_ids[0], (std::vector<int>{4, 2}));
  EXPECT_EQ(got.image_ids[1], (std::vector<int>{4, 7}));  // image 4 again, another cluster
  EXPECT_EQ(got.raw_residual_sums[0], (std::vector<double>{1.5, -0.5}));
  EXPECT_EQ(got.info[0], 8.0);
  EXPECT_EQ(got.info[1], 6.0);
}

TEST(Cr2Wald, EmptyInputGivesZeroVarianceAndNaNDf) {
  const raravuzi::CR2Result got = raravuzi::cr2_wald({}, {}, {}, {}, {});
  EXPECT_EQ(got.v_hat, 0.0);
  EXPECT_TRUE(std::isnan(got.df));
  EXPECT_TRUE(got.cluster_id.empty());
}

TEST(Cr2Wald, RefusesBadValuesAndStructures) {
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    int row;
    double w, r;
    int group;
    const char* message;
  };
  const Case cases[] = {
      {3, nan, 0.1, 1, "cr2_wald: weights must be finite and non-negative"},
      {3, inf, 0.1, 1, "cr2_wald: weights must be finite and non-negative"},
      {3, -1e-300, 0.1, 1, "cr2_wald: weights must be finite and non-negative"},
      {3, 1.0, nan, 1, "cr2_wald: residuals must be finite"},
      {3, 1.0, -inf, 1, "cr2_wald: residuals must be finite"},
      {3, 1.0, 0.1, 2, "cr2_wald: group codes must be 0 or 1"},
      {3, 1.0, 0.1, -1, "cr2_wald: group codes must be 0 or 1"},
      {0, 1.0, 0.1, 1, "cr2_wald: a cluster spans both groups"},
  };
  for (const Case& c : cases) {
    Rows d = make_rows(false, 3);
    d.w[c.row] = c.w;
    d.r[c.row] = c.r;
    d.group[c.row] = c.group;
    try {
      run(d);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Rows d = make_rows(false, 3);
  d.r.pop_back();
  try {
    run(d);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cr2_wald: input lengths differ");
  }
}

// One cluster carries its group's whole information on either route; a
// group of weight 0 has none to carry, and is refused for that.
TEST(Cr2Wald, RefusesAGroupOfOneClusterOrNoInformation) {
  const std::string msg =
      "CR2 inner matrix is not positive definite (a group has a single cluster?)";
  for (bool vary : {false, true}) {
    Rows d = make_rows(vary, 9);
    for (std::size_t i = 0; i < d.group.size(); ++i)
      if (d.group[i] == 1 && d.cluster[i] != d.cluster[12]) d.group[i] = 0;
    try {
      run(d);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(msg, e.what());
    }
    for (int g : {0, 1}) {
      Rows z = make_rows(vary, 9);
      for (std::size_t i = 0; i < z.group.size(); ++i)
        if (z.group[i] == g) z.w[i] = 0;
      try {
        run(z);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ("cr2_wald: group " + std::to_string(g) + " has no information (every weight is 0)",
                  std::string(e.what()));
      }
    }
  }
}

// A contrast with one side empty has nothing behind that side: refused on
// either route, whichever group is missing, while empty input is not.
TEST(Cr2Wald, RefusesAGroupWithoutRows) {
  for (bool vary : {false, true})
    for (int missing : {0, 1}) {
      Rows d = make_rows(vary, 13);
      Rows kept;
      for (std::size_t i = 0; i < d.group.size(); ++i)
        if (d.group[i] != missing) {
          kept.cluster.push_back(d.cluster[i]);
          kept.image.push_back(d.image[i]);
          kept.group.push_back(d.group[i]);
          kept.w.push_back(d.w[i]);
          kept.r.push_back(d.r[i]);
        }
      const std::string msg = "cr2_wald: group " + std::to_string(missing) + " has no rows";
      try {
        run(kept);
        ADD_FAILURE() << msg;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(msg, e.what());
      }
    }
}
