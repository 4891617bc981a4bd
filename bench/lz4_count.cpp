// One LZ4 frame decoded a given number of times, for counting the AArch64
// instructions it takes under qemu-aarch64 with the insn_count plugin
// (bench/lz4_table.py runs it with two repeat counts and takes the
// difference, so start-up, reading the file and the loop drop out).
//
//   lz4_count_arm64 DECODER FRAME SIZE REPEATS
// DECODER: loader (the loader's decoder with the pair engine selected, as
// the entries select it) | liblz4 (LZ4F_decompress of the same frame into
// the same destination). SIZE: the decoded size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include <lz4frame.h>

namespace {

int usage() {
  std::fprintf(stderr, "usage: lz4_count_arm64 loader|liblz4 FRAME SIZE REPEATS\n");
  return 2;
}

std::vector<unsigned char> read_file(const char *path) {
  std::vector<unsigned char> b;
  FILE *f = std::fopen(path, "rb");
  if (!f) return b;
  unsigned char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

bool liblz4_decode(LZ4F_dctx *dctx, const unsigned char *f, size_t n, unsigned char *dst, size_t size) {
  size_t out = size, in = n;
  const size_t r = LZ4F_decompress(dctx, dst, &out, f, &in, nullptr);
  return r == 0 && out == size && in == n;
}

}   // namespace

#include "loader/module_decode.h"
#include "qvlibc/copy_engine.h"

int main(int argc, char **argv) {
  if (argc != 5) return usage();
  const bool loader = !std::strcmp(argv[1], "loader");
  if (!loader && std::strcmp(argv[1], "liblz4")) return usage();
  const std::vector<unsigned char> frame = read_file(argv[2]);
  const size_t size = std::strtoull(argv[3], nullptr, 0);
  const long repeats = std::strtol(argv[4], nullptr, 0);
  if (frame.empty()) return usage();
  qvlibc::select_copy_engine(qvlibc::Copy_engine::pair);
  // Page-aligned, as a module's place is.
  auto *dst = static_cast<unsigned char *>(
      mmap(nullptr, size + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (dst == MAP_FAILED) return 1;
  LZ4F_dctx *dctx;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return 1;
  for (long r = 0; r < repeats; ++r) {
    const bool ok = loader ? !decode_lz4(frame.data(), frame.size(), dst, size)
                           : liblz4_decode(dctx, frame.data(), frame.size(), dst, size);
    if (!ok) {
      std::fprintf(stderr, "lz4_count_arm64: %s does not decode %s to %zu bytes\n", argv[1], argv[2], size);
      return 1;
    }
    asm volatile("" ::: "memory");
  }
  LZ4F_freeDecompressionContext(dctx);
  return 0;
}
