// Number parsing with the C rules the loader's options rely on.
#include <gtest/gtest.h>

#include <string>

#include "qvlibc/ctype.h"
#include "qvlibc/errno.h"
#include "qvlibc/stdlib.h"

namespace {

TEST(Strtoul, BasesSignsAndEnds) {
  struct Case { const char *in; int base; unsigned long value; size_t used; };
  // used is the number of characters consumed. In "0x" and "0xg" no digit follows the prefix, so
  // only the "0" counts. "089" is octal and stops before the 8. "-1" is negated as unsigned and
  // gives the maximum without an error. With no digits, or with the invalid base 1, end stays at
  // the very start, before any blanks.
  const Case cases[] = {
      {"0x81300000", 0, 0x81300000ul, 10}, {"0X1f,", 0, 0x1f, 4},   {"017", 0, 15, 3},
      {"0", 0, 0, 1},                      {"123abc", 0, 123, 3},   {"  \t\n42", 0, 42, 6},
      {"+7", 0, 7, 2},                     {"-1", 0, ~0ul, 2},      {"0x", 0, 0, 1},
      {"0xg", 16, 0, 1},                   {"ff", 16, 255, 2},      {"0xff", 16, 255, 4},
      {"089", 0, 0, 1},                    {"z", 36, 35, 1},        {"", 0, 0, 0},
      {"  ", 0, 0, 0},                     {"-", 10, 0, 0},         {"64M", 10, 64, 2},
      {"0xffffffffffffffff", 0, ~0ul, 18}, {"12", 1, 0, 0},         {"777", 8, 0777, 3},
  };
  for (const Case &c : cases) {
    // Success leaves errno alone, so an old value has to be cleared first.
    errno = 0;
    char *end = nullptr;
    EXPECT_EQ(strtoul(c.in, &end, c.base), c.value) << '"' << c.in << '"';
    EXPECT_EQ(static_cast<size_t>(end - c.in), c.used) << '"' << c.in << '"';
    EXPECT_EQ(errno, 0) << '"' << c.in << '"';
  }
  EXPECT_EQ(strtoull("0x10", nullptr, 0), 16ull);
}

TEST(Strtoul, OverflowSaturatesWithErange) {
  struct Case { const char *in; unsigned long value; };
  // 18446744073709551616 is 2^64, one more than fits. On overflow the minus sign is ignored and
  // the result is still the maximum.
  const Case cases[] = {
      {"0x10000000000000000", ~0ul}, {"18446744073709551616", ~0ul}, {"-18446744073709551616", ~0ul},
      {"99999999999999999999999999", ~0ul},
  };
  for (const Case &c : cases) {
    errno = 0;
    char *end = nullptr;
    EXPECT_EQ(strtoul(c.in, &end, 0), c.value) << c.in;
    EXPECT_EQ(errno, QV_ERANGE) << c.in;
    EXPECT_EQ(*end, '\0') << "all digits are consumed: " << c.in;
  }
  errno = 0;
  // The largest valid value equals the saturated one, so only errno tells them apart.
  EXPECT_EQ(strtoul("18446744073709551615", nullptr, 10), ~0ul);
  EXPECT_EQ(errno, 0);
}

TEST(Strtol, RangeEnds) {
  struct Case { const char *in; long value; bool range; };
  // The negative end reaches one further than the positive. It is written as -9223372036854775807l
  // - 1 because 9223372036854775808 does not fit a long.
  const Case cases[] = {
      {"9223372036854775807", 9223372036854775807l, false},
      {"9223372036854775808", 9223372036854775807l, true},
      {"-9223372036854775808", -9223372036854775807l - 1, false},
      {"-9223372036854775809", -9223372036854775807l - 1, true},
      {"-0x10", -16, false},
      {"99999999999999999999999", 9223372036854775807l, true},
      {"  -012", -10, false},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(strtol(c.in, nullptr, 0), c.value) << c.in;
    EXPECT_EQ(errno, c.range ? QV_ERANGE : 0) << c.in;
  }
}

TEST(Ctype, Classes) {
  std::string spaces, digits, xdigits;
  // Codes are visited in ascending order, so the expected strings are in that order too, with
  // capitals before small letters. Codes from 128 up must fall in none of the classes.
  for (int c = 0; c < 256; ++c) {
    if (isspace(c)) spaces += static_cast<char>(c);
    if (isdigit(c)) digits += static_cast<char>(c);
    if (isxdigit(c)) xdigits += static_cast<char>(c);
  }
  EXPECT_EQ(spaces, "\t\n\v\f\r ");
  EXPECT_EQ(digits, "0123456789");
  EXPECT_EQ(xdigits, "0123456789ABCDEFabcdef");
}

} // namespace
