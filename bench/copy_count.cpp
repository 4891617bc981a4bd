// One copy or fill case, run a given number of times, for counting the
// AArch64 instructions it takes under qemu-aarch64 with the insn_count
// plugin (bench/insn_table.py runs it twice with different repeat counts
// and takes the difference, so start-up and the loop around the calls
// drop out).
//
//   copy_count_arm64 ENGINE CASE SIZE REPEATS
// ENGINE: pair | word (the loader's engines, selected as the entries
// select them) | libc (the C library's routines). CASE: see cases below.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

// Everything of the C library's is taken before the loader's headers
// rename its names.
namespace {
void *(*const libc_memcpy)(void *, const void *, size_t) = ::memcpy;
void *(*const libc_memmove)(void *, const void *, size_t) = ::memmove;
void *(*const libc_memset)(void *, int, size_t) = ::memset;

const char *const case_names[] = {"copy/aligned", "copy/misaligned", "segment/misaligned",
                                  "memmove/backward/aligned", "memmove/backward/misaligned",
                                  "memmove/forward/aligned", "fill/zero", "fill/byte"};
enum class Engine { pair, word, libc };

struct Args {
  Engine engine;
  unsigned which;   // index into case_names
  size_t size;
  long repeats;
};

Args parse(int argc, char **argv) {
  Args a{};
  bool ok = argc == 5;
  if (ok) {
    ok = false;
    for (unsigned i = 0; i < sizeof case_names / sizeof *case_names; ++i)
      if (!std::strcmp(argv[2], case_names[i])) a.which = i, ok = true;
    if (!std::strcmp(argv[1], "pair")) a.engine = Engine::pair;
    else if (!std::strcmp(argv[1], "word")) a.engine = Engine::word;
    else if (!std::strcmp(argv[1], "libc")) a.engine = Engine::libc;
    else ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "usage: copy_count_arm64 pair|word|libc CASE SIZE REPEATS\n");
    std::exit(2);
  }
  a.size = std::strtoull(argv[3], nullptr, 0);
  a.repeats = std::strtol(argv[4], nullptr, 0);
  return a;
}
} // namespace

#include "loader/segment_copy.h"
#include "qvlibc/copy_engine.h"
#include "qvlibc/string.h"

namespace {

enum class Op { copy, move, fill, segment };

struct Case {   // in the order of case_names
  Op op;
  long dst_off;   // copy/segment: into the second buffer; move: from the source; fill: into the first
  long src_off;
  int byte;       // fill value
};

const Case cases[] = {
    {Op::copy, 0, 0, 0},     {Op::copy, 3, 1, 0},   {Op::segment, 3, 1, 0}, {Op::move, 4096, 0, 0},
    {Op::move, 4099, 1, 0},  {Op::move, -4096, 0, 0}, {Op::fill, 0, 0, 0},   {Op::fill, 0, 0, 0xa5},
};

} // namespace

int main(int argc, char **argv) {
  const Args args = parse(argc, argv);
  const Case *c = &cases[args.which];
  const size_t n = args.size;
  const long repeats = args.repeats;
  const bool libc = args.engine == Engine::libc;
  qvlibc::select_copy_engine(args.engine == Engine::pair ? qvlibc::Copy_engine::pair : qvlibc::Copy_engine::word);

  const size_t slack = 8192;
  auto *a = static_cast<unsigned char *>(
      mmap(nullptr, n + 2 * slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  auto *b = c->op == Op::fill ? a
                              : static_cast<unsigned char *>(mmap(nullptr, n + 2 * slack, PROT_READ | PROT_WRITE,
                                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (a == MAP_FAILED || b == MAP_FAILED) return 1;
  for (long r = 0; r < repeats; ++r) {
    switch (c->op) {
    case Op::copy:
      (libc ? libc_memcpy : memcpy)(b + slack + c->dst_off, a + slack + c->src_off, n);
      break;
    case Op::segment:
      if (libc) libc_memcpy(b + slack + c->dst_off, a + slack + c->src_off, n);
      else copy_segment(b + slack + c->dst_off, a + slack + c->src_off, n);
      break;
    case Op::move:
      (libc ? libc_memmove : memmove)(a + slack + c->src_off + c->dst_off, a + slack + c->src_off, n);
      break;
    case Op::fill:
      (libc ? libc_memset : memset)(a + slack + c->dst_off, c->byte, n);
      break;
    }
    asm volatile("" ::: "memory");
  }
  return 0;
}
