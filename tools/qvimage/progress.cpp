/*
 * Adds up finished bytes under a lock and rewrites one stderr line when the whole percentage
 * changes, so frequent small calls print little.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace qvimage {

Progress::Progress(const char *what, uint64_t total)
    : what_(what), total_(total), on_(total >= threshold && isatty(STDERR_FILENO)) {
  // Shows 0% at once: shown_ starts at ~0u, which differs from it.
  add(0);
}

void Progress::add(uint64_t bytes) {
  if (!on_)
    return;
  std::lock_guard<std::mutex> hold(lock_);
  done_ += bytes;
  const unsigned pct = unsigned(total_ ? done_ * 100 / total_ : 100);
  if (pct == shown_)
    return;
  shown_ = pct;
  std::fprintf(stderr, "\rqvimage: %s: %llu of %llu MiB (%u%%)", what_, (unsigned long long)(done_ >> 20),
               (unsigned long long)(total_ >> 20), pct);
  std::fflush(stderr);
}

Progress::~Progress() {
  if (on_)
    std::fprintf(stderr, "\n");
}

} // namespace qvimage
