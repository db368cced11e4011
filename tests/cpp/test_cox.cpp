// What no routine reaches: the Cox fit's own refusal of input the binding
// stops first, and the Cox fit and survival test on several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "stats/cox.h"
#include "stats/survival_test.h"

namespace {

using raravuzi::CoxResult;

// Parallel columns: index i across time, x and status describes one subject.
struct Subjects {
  std::vector<double> time, x;
  std::vector<int> status;
};

// A fixed linear congruential generator makes each seed give the same subjects on every platform;
// bits 8 to 23 of the state divided by 65536 give a value in [0, 1).
Subjects subjects(unsigned seed, int n) {
  Subjects s;
  unsigned state = seed;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) & 0xffff) / 65536.0;
  };
  for (int i = 0; i < n; ++i) {
    const double x = next() - 0.5;
    s.x.push_back(x);
    // Times fall as x grows and are floored to whole numbers, so ties occur; for example, x = 0.5
    // scales 6·u by about 0.61, giving times 0 to 3.
    s.time.push_back(std::floor(6 * next() * std::exp(-x)));
    s.status.push_back(next() < 0.7);
  }
  return s;
}

// A refusal must leave every output empty and loglik at 0, not just clear ok.
bool refused(const CoxResult& r) {
  return !r.ok && r.beta.empty() && r.se.empty() && r.p.empty() && r.martingale.empty() &&
         r.loglik == 0;
}

// Exact equality: a threaded fit must reproduce the serial one bit for bit.
bool same(const CoxResult& a, const CoxResult& b) {
  return a.ok == b.ok && a.beta == b.beta && a.se == b.se && a.p == b.p &&
         a.martingale == b.martingale && a.loglik == b.loglik;
}

TEST(CoxFit, RefusesInputItCannotOrderOrIndex) {
  const Subjects s = subjects(3, 40);
  // The unchanged input fits, so each refusal below comes from its single change.
  ASSERT_TRUE(raravuzi::cox_fit(s.time, s.status, s.x, 1).ok);
  std::vector<double> nan_time = s.time;
  nan_time[7] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(refused(raravuzi::cox_fit(nan_time, s.status, s.x, 1)));
  // A NaN time is refused even with empty covariates and 0 as the last argument.
  EXPECT_TRUE(refused(raravuzi::cox_fit(nan_time, s.status, {}, 0)));
  const std::vector<int> short_status(s.status.begin(), s.status.end() - 1);
  EXPECT_TRUE(refused(raravuzi::cox_fit(s.time, short_status, s.x, 1)));
  const std::vector<double> short_x(s.x.begin(), s.x.end() - 1);
  EXPECT_TRUE(refused(raravuzi::cox_fit(s.time, s.status, short_x, 1)));
  EXPECT_TRUE(refused(raravuzi::cox_fit(s.time, s.status, s.x, -1)));
}

TEST(CoxFit, SameResultsOnSeveralThreads) {
  std::vector<Subjects> fx;
  for (unsigned k = 0; k < 8; ++k) fx.push_back(subjects(10 + k, 150));
  // Half with three outlying subjects who die first, whose fits move the
  // weights' reference and re-express the basis.
  for (unsigned k = 4; k < 8; ++k)
    for (int i = 0; i < 3; ++i) {
      // Times -1, -2 and -3 lie below every generated time, which is never negative, so these
      // subjects have the earliest events; their x runs from 4000 to 7000.
      fx[k].x[i] = 1000.0 * k;
      fx[k].time[i] = -1.0 - i;
      fx[k].status[i] = 1;
    }
  std::vector<CoxResult> serial, threaded(fx.size());
  // The serial fits are the expected results.
  for (const Subjects& s : fx) serial.push_back(raravuzi::cox_fit(s.time, s.status, s.x, 1));
  std::vector<std::thread> pool;
  for (int w = 0; w < 4; ++w)
    pool.emplace_back([&, w] {
      // Worker w fits sets w and w + 4, so each slot of threaded has a single writer and needs no
      // lock.
      for (std::size_t k = w; k < fx.size(); k += 4)
        threaded[k] = raravuzi::cox_fit(fx[k].time, fx[k].status, fx[k].x, 1);
    });
  for (std::thread& t : pool) t.join();
  for (std::size_t k = 0; k < fx.size(); ++k) {
    EXPECT_TRUE(serial[k].ok) << k;
    EXPECT_TRUE(same(threaded[k], serial[k])) << k;
  }
}

TEST(SurvivalTest, SameResultsOnSeveralThreads) {
  // 14 patients of two images each; estimates follow the patient's score.
  const Subjects s = subjects(99, 14);
  raravuzi::ImageRows rows;
  std::vector<int> unit;
  for (int g = 0; g < 14; ++g)
    for (int k = 0; k < 2; ++k) {
      // Example: g = 0, k = 1 gives n = 13, E = 2 and v = 14.3.
      const double n = 10 + 3 * k + g % 5, E = 2 + g % 3, v = n * (1 + 0.1 * k);
      rows.img.push_back(static_cast<int>(unit.size()));
      rows.O.push_back(E + n * (0.2 + 0.5 * s.x[g] + 0.1 * ((g * 7 + k * 3) % 5 - 2)));
      rows.E.push_back(E);
      rows.n.push_back(n);
      rows.v.push_back(v);
      unit.push_back(g);
    }
  const raravuzi::SurvivalResult serial =
      raravuzi::survival_test(rows, unit, 14, s.x, s.time, s.status, {});
  ASSERT_TRUE(serial.ok);
  std::vector<raravuzi::SurvivalResult> threaded(4);
  std::vector<std::thread> pool;
  for (int w = 0; w < 4; ++w)
    pool.emplace_back([&, w] {
      threaded[w] = raravuzi::survival_test(rows, unit, 14, s.x, s.time, s.status, {});
    });
  for (std::thread& t : pool) t.join();
  for (const raravuzi::SurvivalResult& r : threaded) {
    EXPECT_EQ(r.score_coef, serial.score_coef);
    EXPECT_EQ(r.score_p, serial.score_p);
    EXPECT_EQ(r.tau2, serial.tau2);
    // NaN never equals itself, so NaN on both sides counts as agreement.
    EXPECT_TRUE(r.log_hr_sd == serial.log_hr_sd ||
                (std::isnan(r.log_hr_sd) && std::isnan(serial.log_hr_sd)));
  }
}

}  // namespace
