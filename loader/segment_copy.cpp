#include "loader/segment_copy.h"

#include "qvlibc/string.h"

void copy_segment(uint8_t *dst, const uint8_t *src, uint64_t n) {
  // With both ends aligned, memcpy moves whole 8-byte words (its tail
  // bytes aside), no differently from a word loop, only faster.
  if (((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 7) == 0) {
    memcpy(dst, src, size_t(n));
    return;
  }
  for (uint64_t i = 0; i < n; ++i) dst[i] = src[i];
}
