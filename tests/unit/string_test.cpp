// The subset's memory and string functions against the host C library,
// over every small alignment and length, both overlap directions included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
// Reference behaviour, taken before the subset's names replace the C ones.
void *ref_memmove(void *d, const void *s, size_t n) { return std::memmove(d, s, n); }
// memcmp promises only the sign of its result, so the value is reduced to -1, 0 or 1 before two
// implementations are compared.
int ref_memcmp_sign(const void *a, const void *b, size_t n) {
  int r = std::memcmp(a, b, n);
  return (r > 0) - (r < 0);
}
} // namespace

#include "qvlibc/string.h"

namespace {

// 37 is odd, so the bytes (11, 48, 85, ...) do not repeat within 256 positions, and data copied
// from a wrong nearby offset shows up.
std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 37 + 11);
  return v;
}

TEST(Memory, MemmoveOverlapsBothWays) {
  // The lengths sit on and around multiples of 8, 16 and 32. The furthest byte written is at 19 +
  // 257 = 276, inside the 300-byte buffers.
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 257};
  for (size_t n : lengths)
    for (size_t src = 0; src < 9; ++src)
      for (size_t dst = 0; dst < 20; ++dst) {
        auto ours = pattern(300), ref = pattern(300);
        void *r = memmove(ours.data() + dst, ours.data() + src, n);
        ref_memmove(ref.data() + dst, ref.data() + src, n);
        ASSERT_EQ(r, ours.data() + dst);
        // Whole buffers are compared, so a write outside the n bytes fails as well.
        ASSERT_EQ(ours, ref) << "n=" << n << " src=" << src << " dst=" << dst;
      }
}

TEST(Memory, MemcpyAndMemsetTouchExactlyTheirRange) {
  for (size_t n : {0, 1, 8, 13, 16, 40, 65, 200})
    for (size_t a = 0; a < 9; ++a)
      for (size_t b = 0; b < 9; ++b) {
        auto src = pattern(256);
        std::vector<unsigned char> dst(256, 0xEE), expect(256, 0xEE);
        memcpy(dst.data() + a, src.data() + b, n);
        std::copy(src.begin() + b, src.begin() + b + n, expect.begin() + a);
        ASSERT_EQ(dst, expect) << "memcpy n=" << n << " a=" << a << " b=" << b;

        std::vector<unsigned char> m(256, 0x11), mexp(256, 0x11);
        // memset converts its value to unsigned char, so 0x1A5 must fill with 0xA5.
        EXPECT_EQ(memset(m.data() + a, 0x1A5, n), m.data() + a);
        std::fill(mexp.begin() + a, mexp.begin() + a + n, 0xA5);
        ASSERT_EQ(m, mexp) << "memset n=" << n << " a=" << a;
      }
}

TEST(Memory, MemcmpOrdersAsUnsignedBytes) {
  for (size_t n : {1, 8, 9, 24, 33})
    for (size_t at = 0; at < n; ++at)
      for (size_t off = 0; off < 8; ++off) {
        auto x = pattern(64), y = pattern(64);
        EXPECT_EQ(memcmp(x.data() + off, y.data() + off, n), 0);
        // The first byte, 11, becomes 139, which is larger as unsigned but negative as a signed
        // char. A signed comparison would give the opposite sign.
        y[off + at] = static_cast<unsigned char>(x[off + at] ^ 0x80);   // high bit flips the order
        ASSERT_EQ((memcmp(x.data() + off, y.data() + off, n) > 0) - (memcmp(x.data() + off, y.data() + off, n) < 0),
                  ref_memcmp_sign(x.data() + off, y.data() + off, n))
            << "n=" << n << " at=" << at << " off=" << off;
      }
  EXPECT_EQ(memcmp("a", "b", 0), 0);
}

TEST(Strings, LengthsAtEveryAlignment) {
  alignas(16) char buf[64];
  for (size_t start = 0; start < 16; ++start)
    for (size_t len = 0; len < 40; ++len) {
      memset(buf, 'x', sizeof buf);
      // Everything but this byte is 'x', so a scan that misses it runs on and returns too much.
      // The highest index is 15 + 39 = 54, within the buffer.
      buf[start + len] = '\0';
      ASSERT_EQ(strlen(buf + start), len) << start;
      ASSERT_EQ(strnlen(buf + start, 5), len < 5 ? len : 5u);
    }
}

TEST(Strings, SearchAndCompare) {
  const char *s = "a-mem=64M -mem=1G";
  EXPECT_EQ(strchr(s, '='), s + 5);
  EXPECT_EQ(strrchr(s, '='), s + 14);
  // The terminator counts as part of the string for strchr, so searching for it gives the end, not
  // null.
  EXPECT_EQ(strchr(s, '\0'), s + strlen(s));
  EXPECT_EQ(strchr(s, 'z'), nullptr);
  EXPECT_EQ(strstr(s, "-mem="), s + 1);
  EXPECT_EQ(strstr(s, " -mem"), s + 9);
  EXPECT_EQ(strstr(s, ""), s);
  EXPECT_EQ(strstr(s, "-memx"), nullptr);
  EXPECT_EQ(memchr(s, 'M', 17), s + 8);
  // Eight bytes cover indexes 0 to 7, and the 'M' is at 8.
  EXPECT_EQ(memchr(s, 'M', 8), nullptr);

  struct Cmp { const char *a, *b; size_t n; int str, strn; };
  // "abc" and "abd" differ only in the third character, so a limit of 2 makes them equal. "\xff"
  // ranks above "\x01" because characters compare as unsigned.
  const Cmp cases[] = {
      {"abc", "abc", 3, 0, 0}, {"abc", "abd", 2, -1, 0}, {"ab", "abc", 5, -1, -1},
      {"\xff", "\x01", 1, 1, 1}, {"", "", 0, 0, 0}, {"abc", "abcd", 3, -1, 0},
  };
  for (const Cmp &c : cases) {
    int r = strcmp(c.a, c.b), rn = strncmp(c.a, c.b, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.str) << c.a << " " << c.b;
    EXPECT_EQ((rn > 0) - (rn < 0), c.strn) << c.a << " " << c.b << " " << c.n;
  }
}

} // namespace
