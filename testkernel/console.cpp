/*
 * Formats text for the UART or for a caller's buffer. printf goes through vprintf to format,
 * vsnprintf enters format directly, and both pass a Sink that decides where each character lands.
 * Console characters leave through putc and end in uart_putc, one at a time and without buffering.
 */
#include "console.h"

namespace tk {
namespace {

// Where formatted text goes: the console, or a buffer that keeps the
// first size - 1 characters and a NUL.
struct Sink {
  char *buf = nullptr;
  unsigned size = 0, n = 0;
  void put(char c)
  {
    if (!buf) { putc(c); return; }
    // One place stays reserved for the NUL: with size 4, "hello" is kept as "hel" and the rest is
    // dropped. The NUL is rewritten after each character, so buf stays terminated throughout.
    if (n + 1 < size) buf[n++] = c;
    buf[n] = 0;
  }
  void put(const char *s) { while (*s) put(*s++); }
};

void put_unsigned(Sink &out, unsigned long long v, unsigned base, int width, bool zero)
{
  // Digits are stored lowest first and printed backwards: 26 in base 16 is stored as 'a', '1' and
  // comes out as "1a". A 64-bit value has at most 20 decimal digits, so 24 places suffice.
  char buf[24];
  int n = 0;
  do {
    unsigned d = unsigned(v % base);
    buf[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v);
  for (int i = n; i < width; ++i) out.put(zero ? '0' : ' ');
  while (n) out.put(buf[--n]);
}

void format(Sink &out, const char *fmt, va_list ap);

} // namespace

void putc(char c)
{
  if (c == '\n') uart_putc('\r');
  uart_putc(c);
}

void puts(const char *s)
{
  while (*s) putc(*s++);
}

void vprintf(const char *fmt, va_list ap)
{
  Sink out;
  format(out, fmt, ap);
}

void vsnprintf(char *buf, unsigned size, const char *fmt, va_list ap)
{
  // With size 0 there is no room even for the NUL, so buf is left untouched.
  if (size == 0) return;
  Sink out{buf, size, 0};
  buf[0] = 0;
  format(out, fmt, ap);
}

namespace {

void format(Sink &out, const char *fmt, va_list ap)
{
  for (; *fmt; ++fmt) {
    if (*fmt != '%') { out.put(*fmt); continue; }
    ++fmt;
    bool zero = false, left = false;
    int width = 0, longs = 0;
    if (*fmt == '-') { left = true; ++fmt; }
    if (*fmt == '0') { zero = true; ++fmt; }
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    while (*fmt == 'l') { ++longs; ++fmt; }
    switch (*fmt) {
    case 's': {
      const char *s = va_arg(ap, const char *);
      if (!s) s = "(null)";
      int n = 0;
      while (s[n]) ++n;
      if (!left) for (int i = n; i < width; ++i) out.put(' ');
      out.put(s);
      if (left) for (int i = n; i < width; ++i) out.put(' ');
      break;
    }
    case 'c': out.put(char(va_arg(ap, int))); break;
    case 'd': {
      long long v = longs ? va_arg(ap, long long) : va_arg(ap, int);
      if (v < 0) { out.put('-'); v = -v; }
      put_unsigned(out, (unsigned long long)v, 10, width, zero);
      break;
    }
    case 'u':
    case 'x': {
      unsigned long long v = longs ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
      put_unsigned(out, v, *fmt == 'u' ? 10 : 16, width, zero);
      break;
    }
    case 'p':
      out.put("0x");
      put_unsigned(out, uint64_t(va_arg(ap, void *)), 16, width, zero);
      break;
    case '%': out.put('%'); break;
    // A format that ends after % must stop here, before the loop's ++fmt steps past the NUL.
    case '\0': return;
    default: out.put('%'); out.put(*fmt); break;
    }
  }
}

} // namespace

void printf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
}

} // namespace tk
