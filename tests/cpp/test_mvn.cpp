/*
 * Checks mvn_outside_qmc and mvn_outside_quadrature from stats/mvn.h in two ways. First, calls
 * made from several threads at once must reproduce the serial results bit for bit. Second, bound
 * or covariance vectors that are too short for d must be refused with a fixed invalid_argument
 * message. All threads read the same problem list. Each thread writes only its own result vectors,
 * and the comparisons run only after every join.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "stats/mvn.h"

namespace {

// A box given by lower and upper bounds of length d, with a row-major d * d covariance.
struct Problem {
  std::vector<double> lower, upper, cov;
  int d;
};

Problem ar1(int d, double rho, double bound) {
  Problem p{std::vector<double>(d, -bound), std::vector<double>(d, bound),
            std::vector<double>(static_cast<std::size_t>(d) * d), d};
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) p.cov[i * d + j] = std::pow(rho, std::abs(i - j));
  return p;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Worker threads of the pair tests call these at the same time; every call
// must give the bits a lone call gives.
TEST(MvnOutside, ConcurrentCallsMatchSerialBitForBit) {
  std::vector<Problem> problems;
  // rho runs from 0.4 to 0.9 and the bound from 2.1 to 2.6, so no two problems are alike and a
  // result matched to the wrong problem would show.
  for (int d = 1; d <= 6; ++d) problems.push_back(ar1(d, 0.3 + 0.1 * d, 2.0 + 0.1 * d));

  std::vector<raravuzi::MvnEstimate> serial_qmc;
  std::vector<double> serial_quad;
  for (const Problem& p : problems) {
    serial_qmc.push_back(raravuzi::mvn_outside_qmc(p.lower, p.upper, p.cov, p.d, 1e-4, 100000));
    serial_quad.push_back(raravuzi::mvn_outside_quadrature(p.lower, p.upper, p.cov, p.d));
  }

  const int n_threads = 4;
  std::vector<std::vector<raravuzi::MvnEstimate>> qmc(n_threads);
  std::vector<std::vector<double>> quad(n_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; ++t) {
    // t is captured by value so each thread keeps its own index. Everything else is shared by
    // reference, which is why each thread pushes only into qmc[t] and quad[t].
    threads.emplace_back([&, t] {
      // Different threads walk the problems in different orders.
      for (std::size_t k = 0; k < problems.size(); ++k) {
        // Thread t starts at problem t. For example, thread 2 runs d = 3, 4, 5, 6, 1, 2.
        const Problem& p = problems[(k + t) % problems.size()];
        qmc[t].push_back(raravuzi::mvn_outside_qmc(p.lower, p.upper, p.cov, p.d, 1e-4, 100000));
        quad[t].push_back(raravuzi::mvn_outside_quadrature(p.lower, p.upper, p.cov, p.d));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < n_threads; ++t) {
    for (std::size_t k = 0; k < problems.size(); ++k) {
      // The same index formula as inside the thread, giving the serial result that the k-th result
      // of thread t must equal.
      const std::size_t i = (k + t) % problems.size();
      EXPECT_TRUE(same_bits(qmc[t][k].estimate, serial_qmc[i].estimate)) << "thread " << t;
      EXPECT_TRUE(same_bits(qmc[t][k].error, serial_qmc[i].error)) << "thread " << t;
      EXPECT_EQ(qmc[t][k].points, serial_qmc[i].points) << "thread " << t;
      EXPECT_TRUE(same_bits(quad[t][k], serial_quad[i])) << "thread " << t;
    }
  }
}

// No R binding reaches these: other C++ callers could pass short vectors.
TEST(MvnOutside, ShortInputsAreRefusedNotRead) {
  const std::vector<double> two{-1.0, -1.0}, two_up{1.0, 1.0}, one{1.0};
  const std::vector<double> id2{1.0, 0.0, 0.0, 1.0};
  const char* quad_msg = "mvn_outside_quadrature: bounds need d entries and the covariance d * d";
  const char* qmc_msg = "mvn_outside_qmc: bounds need d entries and the covariance d * d";
  struct Case {
    const std::vector<double>& lower;
    const std::vector<double>& upper;
    const std::vector<double>& cov;
    int d;
  };
  // Each of the first three cases makes one vector too short for d = 2: lower, upper, then the
  // covariance. The last case keeps sizes that fit d = 2 but claims d = 3, so 3 bound entries and
  // 9 covariance entries would be needed.
  for (const Case& c : {Case{one, two_up, id2, 2}, Case{two, one, id2, 2}, Case{two, two_up, one, 2},
                        Case{two, two_up, id2, 3}}) {
    try {
      raravuzi::mvn_outside_quadrature(c.lower, c.upper, c.cov, c.d);
      ADD_FAILURE() << "quadrature accepted short input";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), quad_msg);
    }
    try {
      raravuzi::mvn_outside_qmc(c.lower, c.upper, c.cov, c.d, 1e-4, 1000);
      ADD_FAILURE() << "lattice accepted short input";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), qmc_msg);
    }
  }
}
