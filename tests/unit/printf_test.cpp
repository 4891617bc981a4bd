// The subset's formatted output against the host C library's, conversion
// by conversion, and the snprintf contract (truncation, result, size 0).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {
// The result count goes in front of the text, so a wrong return value fails the comparison just as
// wrong output does: "100%% %d%%" with 5 gives "7:100% 5%". This stands ahead of the qvlibc
// includes, so only the host's headers are in effect here.
std::string host_format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::to_string(n) + ":" + buf;
}
} // namespace

#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

// Must build the same "count:text" form as host_format. The call is unqualified and comes after
// the qvlibc headers.
std::string qv_format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::to_string(n) + ":" + buf;
}

struct Pair { std::string fmt, host, ours; };

// Taking the arguments by value turns string literals into pointers, and both formatters then
// receive the same values, each through its own va_list.
template <typename... A> Pair both(const char *fmt, A... args) {
  return {fmt, host_format(fmt, args...), qv_format(fmt, args...)};
}

TEST(Printf, MatchesHostLibrary) {
  int local = 0;
  // No expected text is written down: the host's output is the reference, also for null strings
  // and pointers, where the C standard leaves the result open. Length modifiers must narrow the
  // promoted argument: %hu of 70000 prints 4464, %hhd of 200 prints -56.
  const std::vector<std::function<Pair()>> cases = {
      [] { return both("plain text"); },
      [] { return both("%s|%s|%s", "abc", "", "x y"); },
      [] { return both("[%10s][%-10s][%.2s][%8.3s][%-6.1s]", "abc", "abc", "abc", "abcdef", "xyz"); },
      [] { return both("[%.*s][%.*s][%*s]", 3, "abcdef", 0, "abc", -5, "ab"); },
      [] { return both("[%c][%3c][%-3c]", 'a', 'b', 'c'); },
      [] { return both("%d %d %d %d", 0, 42, -42, INT32_MIN); },
      [] { return both("[%02d][%02d][%05d][%-5d][%+d][% d][%.3d][%5.3d]", 7, 123, -42, 9, 5, 5, 7, -7); },
      [] { return both("%u %u %hu %hu", 0u, 4294967295u, (unsigned short)65535, 70000u); },
      [] { return both("%hd %hhd %hhu", 40000, 200, 300); },
      [] { return both("%ld %ld %lu", 9223372036854775807l, (long)INT64_MIN, 18446744073709551615ul); },
      [] { return both("%lld %lld", 1234567890123ll, -1ll); },
      [] { return both("%lx %08lx %16lx %-16lx|", 0xdeadbeeful, 0x1234ul, 0xabcul, 0xabcul); },
      [] { return both("%9llx %016llx %016llx", 0x123456789ull, 0ull, 0xffffffffffffffffull); },
      [] { return both("%x %X %02x %02x %#x %#x %#o %o", 0xabcu, 0xabcu, 5u, 0x1ffu, 0x1fu, 0u, 8u, 8u); },
      [] { return both("%zu %zu %zd", (size_t)0, (size_t)-1, (ptrdiff_t)-3); },
      [&] { return both("%p %20p %-20p|", (void *)&local, (void *)0x1000, (void *)0xfff); },
      [] { return both("[%p][%10p]", (void *)nullptr, (void *)nullptr); },
      [] { return both("[%s][%.3s][%.8s]", (const char *)nullptr, (const char *)nullptr, (const char *)nullptr); },
      [] { return both("100%% %d%%", 5); },
      [] { return both("[%.0d][%.0x][%5.0d]", 0, 0u, 0); },
      [] { return both("[%-08d][%08.3d][%+05d]", 12, 12, 12); },
  };
  for (const auto &c : cases) {
    Pair p = c();
    EXPECT_EQ(p.ours, p.host) << "format \"" << p.fmt << "\"";
  }
}

TEST(Printf, SnprintfTruncatesAndReportsFullLength) {
  struct Case { size_t size; const char *expect; };
  // The full text is 8 characters, so size 8 keeps 7 plus the terminator and 9 is the first size
  // that holds it all.
  const Case cases[] = {{1, ""}, {5, "abcd"}, {8, "abcdefg"}, {9, "abcdefg8"}, {40, "abcdefg8"}};
  for (const Case &c : cases) {
    char buf[64];
    // The fill makes the byte at index size a marker that must survive, so each size has to stay
    // below 64.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(snprintf(buf, c.size, "%s%d", "abcdefg", 8), 8) << c.size;
    EXPECT_STREQ(buf, c.expect) << c.size;
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past the buffer, size " << c.size;
  }
  // Size 0: nothing written, a null buffer allowed.
  EXPECT_EQ(snprintf(nullptr, 0, "%08lx", 1ul), 8);
}

} // namespace
