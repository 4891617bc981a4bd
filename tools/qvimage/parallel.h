// Work spread over the processors: the checksums of many modules at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace qvimage {

// Threads to use for `jobs` (0: one per processor), never more than items.
inline unsigned thread_count(unsigned jobs, size_t items) {
  unsigned n = jobs ? jobs : std::max(1u, std::thread::hardware_concurrency());
  return unsigned(std::min<size_t>(n, std::max<size_t>(items, 1)));
}

// Calls f(i) for every i in [0, n), on `threads` threads taking the next
// index as they finish one (so large and small items balance). The first
// exception thrown is rethrown here once all threads have stopped.
template <class F>
void for_each_index(size_t n, unsigned threads, F f) {
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; !failed && (i = next++) < n;) {
      try {
        f(i);
      } catch (...) {
        if (!failed.exchange(true)) error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread &t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

} // namespace qvimage
