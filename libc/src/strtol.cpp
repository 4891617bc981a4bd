// Number parsing of the loader's C subset, with the C library's rules:
// leading whitespace, an optional sign, base 0 picks "0x" hexadecimal, a
// leading "0" octal, otherwise decimal; base 16 accepts an "0x" prefix.
// Overflow answers the extreme value and sets errno to ERANGE.

#include "qvlibc/stdlib.h"

#include "qvlibc/ctype.h"
#include "qvlibc/errno.h"

namespace {

constexpr unsigned long long ull_max = ~0ull;

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The magnitude, saturated at ull_max with *overflow set; *negative for a
// leading '-'. *end is the first unused character, or s when no digits.
unsigned long long parse(const char *s, char **end, int base, bool *negative, bool *overflow) {
  *negative = false;
  *overflow = false;
  const char *p = s;
  if (end) *end = const_cast<char *>(s);
  if (base < 0 || base == 1 || base > 36) return 0;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  // "0x" counts as a prefix only when a hex digit follows; otherwise the
  // "0" alone is the number.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      digit_value(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  unsigned long long v = 0;
  const char *digits = p;
  for (int d; (d = digit_value(*p)) < base; ++p) {
    if (*overflow) continue;
    if (v > (ull_max - d) / base) {
      *overflow = true;
      v = ull_max;
    } else {
      v = v * base + d;
    }
  }
  if (p == digits) return 0;
  if (end) *end = const_cast<char *>(p);
  return v;
}

} // namespace

extern "C" {

unsigned long long strtoull(const char *s, char **end, int base) {
  bool neg, ovf;
  unsigned long long v = parse(s, end, base, &neg, &ovf);
  if (ovf) {
    errno = QV_ERANGE;
    return ull_max;
  }
  return neg ? 0ull - v : v;
}

unsigned long strtoul(const char *s, char **end, int base) {
  static_assert(sizeof(unsigned long) == sizeof(unsigned long long), "LP64 only");
  return strtoull(s, end, base);
}

long strtol(const char *s, char **end, int base) {
  constexpr unsigned long long long_max = ~0ull >> 1;
  bool neg, ovf;
  unsigned long long v = parse(s, end, base, &neg, &ovf);
  if (!neg && (ovf || v > long_max)) {
    errno = QV_ERANGE;
    return static_cast<long>(long_max);
  }
  if (neg && (ovf || v > long_max + 1)) {
    errno = QV_ERANGE;
    return -static_cast<long>(long_max) - 1;
  }
  return neg ? static_cast<long>(0ull - v) : static_cast<long>(v);
}

} // extern "C"
