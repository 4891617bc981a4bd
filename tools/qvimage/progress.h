// A progress line on the terminal for long operations: on stderr, only
// when stderr is a terminal and the work is large (a few hundred MiB);
// otherwise nothing, so logs and pipes stay clean.
#pragma once

#include <stdint.h>

#include <mutex>

namespace qvimage {

class Progress {
public:
  // what: "build", "verify"; total: bytes the operation goes through.
  Progress(const char *what, uint64_t total);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // From any thread.
  void add(uint64_t bytes);

  static constexpr uint64_t threshold = 256ull << 20;

private:
  const char *what_;
  uint64_t total_, done_ = 0;
  unsigned shown_ = ~0u;   // percent last printed
  bool on_ = false;
  std::mutex lock_;
};

} // namespace qvimage
