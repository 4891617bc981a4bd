// Work spread over the processors: the checksums of many modules at once.
#pragma once

#include "file_io.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace qvimage {

// Threads to use for `jobs` (0: one per processor), never more than items.
inline unsigned thread_count(unsigned jobs, size_t items) {
  unsigned n = jobs ? jobs : std::max(1u, std::thread::hardware_concurrency());
  return unsigned(std::min<size_t>(n, std::max<size_t>(items, 1)));
}

// A thread that never takes SIGINT, SIGTERM or SIGHUP: those go to the
// main thread, which blocks them while it creates the temporary output and
// records its name for the handler. A worker taking one in that moment would
// end the program with the file left behind.
template <class F>
std::thread worker_thread(F &&f) {
  Stop_signals_blocked hold;
  return std::thread(std::forward<F>(f));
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
  for (unsigned t = 0; t < threads; ++t) pool.push_back(worker_thread(work));
  for (std::thread &t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

} // namespace qvimage
