// xxHash32, the checksum of LZ4 frames (descriptor, blocks, content):
// 32-bit lanes, little-endian, seed 0 in every use there. Freestanding.
// Words are read whole where the bytes are 4-byte aligned (the content of
// a module, decoded to a page boundary) and byte by byte elsewhere, so the
// target's strict alignment costs nothing on the long runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/le.h"

namespace xxh32 {

constexpr uint32_t prime1 = 0x9E3779B1u, prime2 = 0x85EBCA77u, prime3 = 0xC2B2AE3Du, prime4 = 0x27D4EB2Fu,
                   prime5 = 0x165667B1u;

inline uint32_t rotl(uint32_t v, unsigned r) { return (v << r) | (v >> (32 - r)); }
inline uint32_t step(uint32_t acc, uint32_t lane) { return rotl(acc + lane * prime2, 13) * prime1; }

// Both builds are little-endian: an aligned word is the field's value.
typedef uint32_t __attribute__((may_alias)) word_t;

// The four lanes over the 16-byte stripes of [p, p + n); answers the
// bytes taken (a multiple of 16).
template <bool aligned>
inline size_t stripes(const uint8_t *p, size_t n, uint32_t v[4]) {
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const uint8_t *s = p + i;
    if (aligned) {
      const word_t *w = reinterpret_cast<const word_t *>(s);
      v[0] = step(v[0], w[0]), v[1] = step(v[1], w[1]), v[2] = step(v[2], w[2]), v[3] = step(v[3], w[3]);
    } else {
      v[0] = step(v[0], fmt::rd32(s)), v[1] = step(v[1], fmt::rd32(s + 4));
      v[2] = step(v[2], fmt::rd32(s + 8)), v[3] = step(v[3], fmt::rd32(s + 12));
    }
  }
  return i;
}

inline void start(uint32_t v[4], uint32_t seed) {
  v[0] = seed + prime1 + prime2, v[1] = seed + prime2, v[2] = seed, v[3] = seed - prime1;
}

// The hash of [p, p + n) once stripes of the first `taken` bytes (0 when
// n < 16) have left their lanes in v.
inline uint32_t finish(const uint32_t v[4], const uint8_t *p, size_t n, size_t taken, uint32_t seed) {
  uint32_t h = n >= 16 ? rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18) : seed + prime5;
  size_t i = taken;
  h += uint32_t(n);
  for (; n - i >= 4; i += 4) h = rotl(h + fmt::rd32(p + i) * prime3, 17) * prime4;
  for (; i < n; ++i) h = rotl(h + p[i] * prime5, 11) * prime1;
  h ^= h >> 15;
  h *= prime2;
  h ^= h >> 13;
  h *= prime3;
  h ^= h >> 16;
  return h;
}

inline uint32_t hash(const uint8_t *p, size_t n, uint32_t seed = 0) {
  uint32_t v[4];
  start(v, seed);
  size_t taken = 0;
  if (n >= 16)
    taken = (reinterpret_cast<uintptr_t>(p) & 3) == 0 ? stripes<true>(p, n, v) : stripes<false>(p, n, v);
  return finish(v, p, n, taken, seed);
}

}   // namespace xxh32
