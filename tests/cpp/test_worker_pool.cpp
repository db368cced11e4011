#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/worker_pool.h"

using raravuzi::parallel_for;
using raravuzi::pool_workers;

TEST(WorkerPool, WorkerCountIsBoundedByItemsAndThreads) {
  struct Case {
    std::size_t items;
    int threads;
    std::size_t workers;
  };
  for (const Case& c : {Case{0, 8, 1}, Case{1, 8, 1}, Case{3, 16, 3}, Case{100, 8, 8},
                        Case{100, 1, 1}, Case{100, 0, 1}, Case{100, -3, 1}})
    EXPECT_EQ(pool_workers(c.items, c.threads), c.workers) << c.items << " items, " << c.threads;
}

TEST(WorkerPool, EveryItemRunsExactlyOnce) {
  for (int threads : {1, 2, 8}) {
    const std::size_t n = 10007;
    std::vector<std::atomic<int>> calls(n);
    std::vector<std::atomic<int>> by_worker(8);
    parallel_for(n, threads, [&](std::size_t item, std::size_t worker) {
      ++calls[item];
      ++by_worker.at(worker);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << "item " << i;
    for (std::size_t wk = static_cast<std::size_t>(threads); wk < 8; ++wk)
      EXPECT_EQ(by_worker[wk].load(), 0) << "worker " << wk << " should not exist";
  }
}

TEST(WorkerPool, MoreThreadsThanItemsStartsOneWorkerPerItem) {
  std::vector<std::atomic<int>> calls(3);
  std::atomic<std::size_t> top_worker{0};
  parallel_for(3, 16, [&](std::size_t item, std::size_t worker) {
    ++calls[item];
    std::size_t seen = top_worker.load();
    while (worker > seen && !top_worker.compare_exchange_weak(seen, worker)) {
    }
  });
  for (auto& c : calls) EXPECT_EQ(c.load(), 1);
  EXPECT_LT(top_worker.load(), 3u);

  int ran = 0;
  parallel_for(0, 8, [&](std::size_t, std::size_t) { ++ran; });
  EXPECT_EQ(ran, 0);
}

TEST(WorkerPool, OneWorkerRunsOnTheCallingThreadInOrder) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> seen;
  parallel_for(5, 1, [&](std::size_t item, std::size_t worker) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(worker, 0u);
    seen.push_back(item);
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// Four items, four workers, and every item waits until all four have started:
// each worker then holds exactly one item when they throw together.
static void throw_from_workers(const std::set<std::size_t>& throwers, const std::string& expected) {
  std::atomic<int> entered{0};
  try {
    parallel_for(4, 4, [&](std::size_t, std::size_t worker) {
      ++entered;
      while (entered.load() < 4) std::this_thread::yield();
      if (throwers.count(worker)) throw std::runtime_error("worker " + std::to_string(worker));
    });
    FAIL() << "nothing was rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

TEST(WorkerPool, RethrowsTheExceptionOfTheLowestWorker) {
  throw_from_workers({0, 1, 2, 3}, "worker 0");
  throw_from_workers({1, 2, 3}, "worker 1");
  throw_from_workers({3, 2}, "worker 2");
}

TEST(WorkerPool, ExceptionKeepsItsTypeAndStopsHandOut) {
  std::vector<std::size_t> seen;
  EXPECT_THROW(parallel_for(1000, 1,
                            [&](std::size_t item, std::size_t) {
                              seen.push_back(item);
                              if (item == 5) throw std::invalid_argument("bad item");
                            }),
               std::invalid_argument);
  EXPECT_EQ(seen.size(), 6u);

  // With threads, the others may finish the item they hold but take no more:
  // far fewer than all items run.
  const std::size_t n = 20000000;
  std::atomic<std::size_t> started{0};
  EXPECT_THROW(parallel_for(n, 4,
                            [&](std::size_t item, std::size_t) {
                              ++started;
                              if (item == 100) throw std::out_of_range("stop");
                            }),
               std::out_of_range);
  EXPECT_LT(started.load(), n / 2);
}

TEST(WorkerPool, SlowItemsDoNotLoseWork) {
  // Uneven item costs: a fast worker must keep taking items while one is busy.
  std::vector<std::atomic<int>> calls(64);
  parallel_for(64, 4, [&](std::size_t item, std::size_t) {
    if (item == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++calls[item];
  });
  for (auto& c : calls) EXPECT_EQ(c.load(), 1);
}

// Thread creation fails once the user's process limit is reached; root is not
// held to that limit, so the child drops to an unprivileged user first.
static bool limit_threads_to_two_more() {
  if (setgid(65534) != 0 || setuid(65534) != 0) return false;
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = 3;  // this process and two more threads
  return setrlimit(RLIMIT_NPROC, &lim) == 0;
}

// Whether this machine lets a child get into that state and then refuses it
// threads (a sandbox may allow neither).
static bool thread_limit_works() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!limit_threads_to_two_more()) _exit(2);
    std::vector<std::thread> started;
    try {
      for (int t = 0; t < 8; ++t) started.emplace_back([] {});
    } catch (const std::system_error&) {
      for (auto& th : started) th.join();
      _exit(0);
    }
    for (auto& th : started) th.join();
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Exit code 0: the start failure came back as std::system_error, after the
// threads that did start were stopped early and joined (a joinable thread
// left behind would have ended the process).
[[noreturn]] static void run_with_thread_limit() {
  if (!limit_threads_to_two_more()) _exit(3);
  std::atomic<int> done{0};
  try {
    parallel_for(1000, 8, [&](std::size_t, std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++done;
    });
  } catch (const std::system_error&) {
    _exit(done.load() < 1000 ? 0 : 5);
  }
  _exit(6);
}

TEST(WorkerPool, FailedThreadStartStopsAndJoinsTheStartedOnes) {
  if (geteuid() != 0 || !thread_limit_works())
    GTEST_SKIP() << "cannot make thread creation fail here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_thread_limit(), ::testing::ExitedWithCode(0), "");
}
