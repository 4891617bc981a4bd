// Throughput of the loader's copy and fill functions against the host C
// library's, case by case: aligned and misaligned copies, overlapping moves
// in both directions (what the module mover does), fills, and the word copy
// of ELF segments. Each case runs once with the loader's function and once
// with the host's; bench/table.py sets the two side by side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>

// Taken before the loader's headers rename these names.
namespace {
void *(*const host_memcpy)(void *, const void *, size_t) = ::memcpy;
void *(*const host_memmove)(void *, const void *, size_t) = ::memmove;
void *(*const host_memset)(void *, int, size_t) = ::memset;
void complain(const char *what, long n) {
  std::fprintf(stderr, "copy_bench: %s gives wrong bytes at %ld\n", what, n);
}
} // namespace

#include "loader/segment_copy.h"
#include "qvlibc/copy_engine.h"
#include "qvlibc/string.h"

namespace {

constexpr size_t max_size = size_t(64) << 20;
constexpr size_t slack = size_t(1) << 20;

// Two page-aligned buffers, touched once so that page faults stay out of the
// figures.
uint8_t *buffer(int which) {
  static uint8_t *b[2];
  if (!b[which]) {
    void *p = mmap(nullptr, max_size + 2 * slack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    b[which] = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < max_size + 2 * slack; ++i) b[which][i] = uint8_t(i * 7 + which);
  }
  return b[which];
}

enum class Op { copy, move, fill, segment };

struct Case {
  const char *name;
  Op op;
  // copy/segment: offsets into the two buffers. move: the source sits at
  // slack + src_off in buffer 0 and the destination dst_off bytes away from
  // it (negative: below the source, a forward move; positive: above it, a
  // backward move). fill: dst_off into buffer 0.
  long dst_off;
  long src_off;
};

const Case cases[] = {
    {"memcpy/aligned", Op::copy, 0, 0},
    {"memcpy/misaligned", Op::copy, 3, 1},
    {"memmove/down/aligned", Op::move, -4096, 0},
    {"memmove/down/misaligned", Op::move, -4093, 1},
    {"memmove/up/aligned", Op::move, 4096, 0},
    {"memmove/up/misaligned", Op::move, 4099, 1},
    {"memset/aligned", Op::fill, 0, 0},
    {"memset/misaligned", Op::fill, 3, 0},
    {"segment/aligned", Op::segment, 0, 0},
};

// Who does the work: the loader's functions as this build selects them, the
// word engine the target builds (measured here on the host for comparison),
// or the host C library.
enum class Side { loader, word, host };

template <Side side>
void run(benchmark::State &state, const Case &c) {
  const size_t n = size_t(state.range(0));
  uint8_t *a = buffer(0), *b = buffer(1);
  switch (c.op) {
  case Op::copy:
  case Op::segment: {
    uint8_t *d = a + c.dst_off, *s = b + c.src_off;
    for (auto _ : state) {
      if (side == Side::host) host_memcpy(d, s, n);
      else if (side == Side::word) qvlibc::word_memcpy(d, s, n);
      else if (c.op == Op::copy) qv_memcpy(d, s, n);
      else copy_segment(d, s, n);
      benchmark::ClobberMemory();
    }
    break;
  }
  case Op::move: {
    uint8_t *s = a + slack + c.src_off, *d = s + c.dst_off;
    for (auto _ : state) {
      if (side == Side::loader) qv_memmove(d, s, n);
      else if (side == Side::word) qvlibc::word_memmove(d, s, n);
      else host_memmove(d, s, n);
      benchmark::ClobberMemory();
    }
    break;
  }
  case Op::fill: {
    uint8_t *d = a + c.dst_off;
    for (auto _ : state) {
      if (side == Side::loader) qv_memset(d, 0x5a, n);
      else if (side == Side::word) qvlibc::word_memset(d, 0x5a, n);
      else host_memset(d, 0x5a, n);
      benchmark::ClobberMemory();
    }
    break;
  }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// A wrong copy would make the figures worthless: check each case once.
bool check(const Case &c, size_t n) {
  uint8_t *a = buffer(0), *b = buffer(1);
  std::string want;
  switch (c.op) {
  case Op::copy:
  case Op::segment:
    want.assign(reinterpret_cast<char *>(b + c.src_off), n);
    if (c.op == Op::copy) qv_memcpy(a + c.dst_off, b + c.src_off, n);
    else copy_segment(a + c.dst_off, b + c.src_off, n);
    return want.compare(0, n, reinterpret_cast<char *>(a + c.dst_off), n) == 0;
  case Op::move: {
    uint8_t *s = a + slack + c.src_off, *d = s + c.dst_off;
    want.assign(reinterpret_cast<char *>(s), n);
    qv_memmove(d, s, n);
    return want.compare(0, n, reinterpret_cast<char *>(d), n) == 0;
  }
  case Op::fill:
    qv_memset(a + c.dst_off, 0x33, n);
    for (size_t i = 0; i < n; ++i)
      if (a[c.dst_off + i] != 0x33) return false;
    return true;
  }
  return false;
}

const long sizes[] = {4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20};

} // namespace

int main(int argc, char **argv) {
  for (const Case &c : cases)
    for (long n : sizes)
      if (!check(c, size_t(n))) {
        complain(c.name, n);
        return 1;
      }
  for (const Case &c : cases) {
    // The two sides of a case one after the other, size by size, so that a
    // drift of the machine's speed touches both alike.
    for (long n : sizes) {
      benchmark::RegisterBenchmark((std::string(c.name) + "/loader").c_str(), run<Side::loader>, c)->Arg(n);
      benchmark::RegisterBenchmark((std::string(c.name) + "/word").c_str(), run<Side::word>, c)->Arg(n);
      benchmark::RegisterBenchmark((std::string(c.name) + "/host").c_str(), run<Side::host>, c)->Arg(n);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
