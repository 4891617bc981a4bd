// Copies, moves and fills through every path of the copy engines (the
// word engine, with aligned accesses only, the wide engine of builds that
// allow misaligned ones, and on AArch64 the pair engine) and of the
// functions the build selects, with either engine selected at run time:
// every mutual alignment, overlaps of every small distance in both
// directions and of distances around the pair engine's steps, every length
// up to 300 and lengths around the unrolled steps and the cache-line
// alignment of the destination. Bytes outside the destination must stay as
// they were. tests/arm64 builds this file for AArch64 and runs it under
// qemu-aarch64.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "loader/segment_copy.h"
#include "qvlibc/copy_engine.h"
#include "qvlibc/string.h"

namespace {

using qvlibc::Copy_engine;

struct Engine {
  const char *name;
  void *(*copy)(void *, const void *, size_t);
  void *(*move)(void *, const void *, size_t);
  void *(*fill)(void *, int, size_t);
  Copy_engine selection;   // selected for the run (matters to memcpy/memmove/memset only)
};

const Engine engines[] = {
    {"word", qvlibc::word_memcpy, qvlibc::word_memmove, qvlibc::word_memset, Copy_engine::word},
#if QV_COPY_UNALIGNED
    {"wide", qvlibc::wide_memcpy, qvlibc::wide_memmove, qvlibc::wide_memset, Copy_engine::word},
#endif
#if QV_COPY_PAIRS
    {"pair", pair_memcpy, pair_memmove, pair_memset, Copy_engine::word},
#endif
    {"selected_word", memcpy, memmove, memset, Copy_engine::word},
    {"selected_pair", memcpy, memmove, memset, Copy_engine::pair},
};

void PrintTo(const Engine &e, std::ostream *os) { *os << e.name; }

class Engines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { qvlibc::select_copy_engine(GetParam().selection); }
  void TearDown() override { qvlibc::select_copy_engine(Copy_engine::word); }
};

std::vector<unsigned char> pattern(size_t arena = 4096) {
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

// Every length up to 300 (each size class of the short copies and the
// first bulk steps), then lengths around the unrolled steps.
std::vector<size_t> lengths() {
  std::vector<size_t> v;
  for (size_t n = 0; n <= 300; ++n) v.push_back(n);
  for (size_t n : {319, 320, 321, 511, 512, 513, 639, 640, 641, 1000, 1151, 1152, 1153, 1500, 2047, 2048, 2049, 3000})
    v.push_back(n);
  return v;
}

TEST_P(Engines, MovesOverEveryDistanceBothWays) {
  const Engine &e = GetParam();
  // A 64-byte aligned base, then start offsets within a line.
  for (size_t n : lengths())
    for (size_t distance = 1; distance <= 80; ++distance)
      for (size_t off = 0; off < 64; off += n <= 300 ? 13 : 5)
        for (int up = 0; up < 2; ++up) {
          size_t src = 256 + off + (up ? 0 : distance), dst = up ? src + distance : src - distance;
          auto v = pattern();
          auto want = moved(v, dst, src, n);
          void *r = e.move(v.data() + dst, v.data() + src, n);
          ASSERT_EQ(r, v.data() + dst);
          ASSERT_TRUE(v == want) << e.name << " n=" << n << " distance=" << distance << " off=" << off
                                 << (up ? " up" : " down");
        }
}

TEST_P(Engines, DisjointCopiesAtEveryMutualAlignment) {
  const Engine &e = GetParam();
  for (size_t n : lengths())
    for (size_t s = 0; s < 16; ++s)
      for (size_t d = 0; d < 16; ++d) {
        // The source at the start, the destination behind it.
        const size_t size = 2 * n + 256;
        auto v = pattern(size);
        size_t src = 64 + s, dst = n + 128 + d;
        auto want = moved(v, dst, src, n);
        ASSERT_EQ(e.copy(v.data() + dst, v.data() + src, n), v.data() + dst);
        ASSERT_TRUE(v == want) << e.name << " memcpy n=" << n << " s=" << s << " d=" << d;

        v = pattern(size);
        e.move(v.data() + src, v.data() + dst, n);   // apart, downwards
        ASSERT_TRUE(v == moved(pattern(size), src, dst, n)) << e.name << " memmove n=" << n << " s=" << s << " d=" << d;
      }
}

// A byte and zero (whose low byte only counts: the pair engine zeroes whole
// blocks with DC ZVA).
TEST_P(Engines, FillsExactlyTheirRange) {
  const Engine &e = GetParam();
  for (int value : {0x7C3, 0x100})
    for (size_t n : lengths())
      for (size_t off = 0; off < 72; ++off) {
        auto v = pattern(), want = v;
        std::fill(want.begin() + 512 + off, want.begin() + 512 + off + n, static_cast<unsigned char>(value));
        ASSERT_EQ(e.fill(v.data() + 512 + off, value, n), v.data() + 512 + off);   // only the low byte counts
        ASSERT_TRUE(v == want) << e.name << " value=" << value << " n=" << n << " off=" << off;
      }
}

// Long moves whose overlap is about a step of the bulk loops (256-byte
// halves, 512-byte steps, 64-byte steps): a step must never store over
// source bytes it has yet to read, in either direction.
TEST_P(Engines, LongMovesOverStepSizedDistances) {
  const Engine &e = GetParam();
  for (size_t n : {700, 1153, 2049, 3000})
    for (size_t distance : {81, 127, 128, 129, 200, 255, 256, 257, 300, 383, 448, 511, 512, 513, 640})
      for (size_t off = 0; off < 16; off += 5)
        for (int up = 0; up < 2; ++up) {
          size_t src = 700 + off + (up ? 0 : distance), dst = up ? src + distance : src - distance;
          auto v = pattern(8192);
          auto want = moved(v, dst, src, n);
          e.move(v.data() + dst, v.data() + src, n);
          ASSERT_TRUE(v == want) << e.name << " n=" << n << " distance=" << distance << " off=" << off
                                 << (up ? " up" : " down");
        }
}

// A move onto itself leaves the bytes as they are.
TEST_P(Engines, MoveOntoItselfKeepsTheBytes) {
  const Engine &e = GetParam();
  for (size_t n : {1, 63, 64, 129, 1000}) {
    auto v = pattern();
    ASSERT_EQ(e.move(v.data() + 100, v.data() + 100, n), v.data() + 100);
    ASSERT_TRUE(v == pattern()) << e.name << " n=" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(CopyEngines, Engines, ::testing::ValuesIn(engines),
                         [](const ::testing::TestParamInfo<Engine> &i) { return std::string(i.param.name); });

// Until an entry says memory is cacheable, the word engine runs: it alone
// is safe with the MMU off.
TEST(CopyEngineSelection, StartsWithTheWordEngineAndFollowsTheEntry) {
  EXPECT_EQ(qvlibc::selected_copy_engine(), Copy_engine::word);
  qvlibc::select_copy_engine(Copy_engine::pair);
  EXPECT_EQ(qvlibc::selected_copy_engine(), Copy_engine::pair);
  qvlibc::select_copy_engine(Copy_engine::word);
  EXPECT_EQ(qvlibc::selected_copy_engine(), Copy_engine::word);
}

TEST(SegmentCopy, WordsAndBytesGiveTheSameBytes) {
  struct Case { size_t src, dst, n; };
  const Case cases[] = {
      {64, 2048, 1000},   // both aligned: whole words and a tail
      {64, 2048, 7},      // shorter than a word
      {65, 2049, 513},    // same offset, not aligned
      {64, 2051, 300},    // different offsets
      {67, 2049, 1500},   // different offsets, past the bulk steps
      {64, 2048, 0},
  };
  for (Copy_engine engine : {Copy_engine::word, Copy_engine::pair}) {
    qvlibc::select_copy_engine(engine);
    for (const Case &c : cases) {
      auto v = pattern();
      auto want = moved(v, c.dst, c.src, c.n);
      copy_segment(v.data() + c.dst, v.data() + c.src, c.n);
      ASSERT_TRUE(v == want) << "src=" << c.src << " dst=" << c.dst << " n=" << c.n;
    }
  }
  qvlibc::select_copy_engine(Copy_engine::word);
}

} // namespace
