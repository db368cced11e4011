// The library's one worker pool: runs independent work items (images, type
// pairs) on a few threads for the length of one call, then rethrows on the
// calling thread whatever a worker threw.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace raravuzi {

// Workers that parallel_for uses: never more than there are items, at least
// one; a thread count below 1 means the calling thread alone.
inline std::size_t pool_workers(std::size_t n_items, int n_threads) {
  const std::size_t wanted = n_threads < 1 ? 1 : static_cast<std::size_t>(n_threads);
  return std::min(wanted, std::max<std::size_t>(1, n_items));
}

// Calls work(item, worker) once for every item in [0, n_items), with worker in
// [0, pool_workers(n_items, n_threads)); the calling thread is worker 0, so
// with one worker no thread is started. Items are handed out one at a time
// from a shared counter, so the order in which they run is not fixed: work
// must write only its own item's share of the output (per-worker scratch can
// be indexed by worker). After an exception no further item is handed out;
// once every thread is joined, the exception of the lowest worker that threw
// is rethrown here. Work must not call R.
template <class F>
void parallel_for(std::size_t n_items, int n_threads, F&& work) {
  const std::size_t w = pool_workers(n_items, n_threads);
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(w);

  auto run = [&](std::size_t worker) {
    try {
      for (;;) {
        const std::size_t item = next.fetch_add(1);
        if (item >= n_items) break;
        work(item, worker);
      }
    } catch (...) {
      errors[worker] = std::current_exception();
      next.store(n_items);
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(w - 1);
  try {
    for (std::size_t t = 1; t < w; ++t) threads.emplace_back(run, t);
  } catch (...) {
    // A thread could not be started: the ones running must finish their
    // current item and stop before the error leaves.
    next.store(n_items);
    for (auto& th : threads) th.join();
    throw;
  }
  run(0);
  for (auto& th : threads) th.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace raravuzi
