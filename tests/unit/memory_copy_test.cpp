// Long copies and moves through every path of the word-wise copy: both
// mutual alignments (same and different word offsets), overlaps of every
// small distance in both directions, and lengths around the eight-word
// steps and the cache-line alignment of the destination. Bytes outside the
// destination must stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "loader/segment_copy.h"
#include "qvlibc/string.h"

namespace {

constexpr size_t arena = 4096;

std::vector<unsigned char> pattern() {
  std::vector<unsigned char> v(arena);
  for (size_t i = 0; i < arena; ++i) v[i] = static_cast<unsigned char>(i * 131 + (i >> 8) + 7);
  return v;
}

// What a move of n bytes from src to dst leaves in the arena.
std::vector<unsigned char> moved(std::vector<unsigned char> v, size_t dst, size_t src, size_t n) {
  std::vector<unsigned char> part(v.begin() + src, v.begin() + src + n);
  std::copy(part.begin(), part.end(), v.begin() + dst);
  return v;
}

const size_t lengths[] = {63, 64, 65, 127, 128, 129, 200, 511, 512, 513, 1000, 1500};

TEST(LongMoves, EveryDistanceBothWays) {
  // A 64-byte aligned base, then every start offset within a line.
  for (size_t n : lengths)
    for (size_t distance = 1; distance <= 80; ++distance)
      for (size_t off = 0; off < 64; off += 3)
        for (int up = 0; up < 2; ++up) {
          size_t src = 1024 + off + (up ? 0 : distance), dst = up ? src + distance : src - distance;
          auto v = pattern();
          auto want = moved(v, dst, src, n);
          void *r = memmove(v.data() + dst, v.data() + src, n);
          ASSERT_EQ(r, v.data() + dst);
          ASSERT_TRUE(v == want) << "n=" << n << " distance=" << distance << " off=" << off
                                 << (up ? " up" : " down");
        }
}

TEST(LongMoves, DisjointCopiesAtEveryMutualAlignment) {
  for (size_t n : lengths)
    for (size_t s = 0; s < 16; ++s)
      for (size_t d = 0; d < 16; ++d) {
        auto v = pattern();
        size_t src = 64 + s, dst = 2048 + d;
        auto want = moved(v, dst, src, n);
        memcpy(v.data() + dst, v.data() + src, n);
        ASSERT_TRUE(v == want) << "memcpy n=" << n << " s=" << s << " d=" << d;

        v = pattern();
        memmove(v.data() + src, v.data() + dst, n);   // far apart, downwards
        ASSERT_TRUE(v == moved(pattern(), src, dst, n)) << "memmove n=" << n << " s=" << s << " d=" << d;
      }
}

TEST(LongFills, ExactlyTheirRange) {
  for (size_t n : lengths)
    for (size_t off = 0; off < 72; ++off) {
      auto v = pattern(), want = v;
      std::fill(want.begin() + 512 + off, want.begin() + 512 + off + n, 0xC3);
      memset(v.data() + 512 + off, 0xC3, n);
      ASSERT_TRUE(v == want) << "n=" << n << " off=" << off;
    }
}

TEST(SegmentCopy, WordsAndBytesGiveTheSameBytes) {
  struct Case { size_t src, dst, n; };
  const Case cases[] = {
      {64, 2048, 1000},   // both aligned: whole words and a tail
      {64, 2048, 7},      // shorter than a word
      {65, 2049, 513},    // same offset, not aligned: bytewise
      {64, 2051, 300},    // different offsets: bytewise
      {64, 2048, 0},
  };
  for (const Case &c : cases) {
    auto v = pattern();
    auto want = moved(v, c.dst, c.src, c.n);
    copy_segment(v.data() + c.dst, v.data() + c.src, c.n);
    ASSERT_TRUE(v == want) << "src=" << c.src << " dst=" << c.dst << " n=" << c.n;
  }
}

} // namespace
