// The PE header checksum: word by word with the carry folded in after each
// addition, taken whole or in pieces from plain word sums.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/pe_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The checksum as the format defines it, one word and one fold at a time.
uint32_t folded_word_by_word(const Bytes &f, size_t ck) {
  uint64_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    uint32_t w = f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0);
    if (i == ck || i == ck + 2)
      w = 0;
    sum += w;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return uint32_t(sum + f.size());
}

Bytes filled(size_t n, int kind) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = kind == 0 ? 0 : kind == 1 ? 0xff : uint8_t((i * 2654435761u) >> 13);
  return b;
}

TEST(Pe_checksum, KnownValues) {
  const struct {
    Bytes file;
    size_t ck;
    uint32_t want;
  } cases[] = {
      {{}, 0, 0},
      {{0x01}, 100, 1 + 1},
      {{0x00, 0x00}, 100, 0 + 2},
      // Two 0xffff words: the folded sum stays 0xffff, never wraps to 0.
      {{0xff, 0xff, 0xff, 0xff}, 100, 0xffff + 4},
      // The field counts as zero.
      {{0x12, 0x34, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}, 2, 0x3412 + 1 + 8},
      {{0x00, 0x80, 0x00, 0x80, 0x01}, 100, 0x0001 + 1 + 5},   // 0x8000 + 0x8000 carries
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    EXPECT_EQ(pe::checksum(c.file, c.ck), c.want);
    EXPECT_EQ(folded_word_by_word(c.file, c.ck), c.want);
  }
}

TEST(Pe_checksum, MatchesTheWordByWordDefinition) {
  // Sizes around the 8-byte steps and the 16384-step blocks of the fast sum;
  // all-0xff input sums to a multiple of 0xffff.
  const size_t sizes[] = {3, 7, 8, 9, 0x98 + 4, 131072 - 2, 131072 + 1, 3 * 131072 + 6};
  const size_t cks[] = {0x98, 0x99, 1, 0};
  for (int kind : {0, 1, 2})
    for (size_t n : sizes)
      for (size_t ck : cks) {
        SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(n) + " ck " + std::to_string(ck));
        const Bytes f = filled(n, kind);
        EXPECT_EQ(pe::checksum(f, ck), folded_word_by_word(f, ck));
      }
}

TEST(Pe_checksum, PiecesAtEvenOffsetsAddUp) {
  const Bytes f = filled(1000003, 2);
  const size_t ck = 0x98;
  const uint64_t whole = pe::word_sum_without_checksum(f, ck);
  EXPECT_EQ(pe::checksum_from_sum(whole, f.size()), folded_word_by_word(f, ck));
  for (size_t piece : {size_t(2), size_t(4096), size_t(512 * 1024), size_t(1000002)}) {
    SCOPED_TRACE(piece);
    Bytes head(f.begin(), f.begin() + 4096);
    uint64_t s = pe::word_sum_without_checksum(head, ck);
    for (size_t at = 4096; at < f.size(); at += piece)
      s += pe::word_sum(&f[at], std::min(piece, f.size() - at));
    EXPECT_EQ(s, whole);
  }
}

} // namespace
