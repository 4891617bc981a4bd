// printf conversions: %d %i %u %x %X %o %c %s %p %%, with the flags
// '-' '0' '+' ' ' '#', width and precision (numbers or '*'), and the length
// modifiers hh h l ll z j t. Floating point is not supported: the loader
// never prints it and the target build keeps to general-purpose registers.

#include "format.h"

#include <stdint.h>

namespace qvlibc {
namespace {

// One parsed conversion. format builds a fresh one for every '%', so no flag leaks into the next
// conversion.
struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = 0;
  int precision = -1;   // -1: none given
};

// Passes text to the sink and counts it. The count covers what was handed over, not what the sink
// kept, so vsnprintf can report the full length even when Buffer_sink drops the end.
class Emitter {
public:
  explicit Emitter(Sink *s) : _sink(s) {}
  void put(const char *s, size_t n) {
    if (n) {
      _sink->put(_sink, s, n);
      _count += n;
    }
  }
  // Sends padding in runs of up to 32: n = 70 goes out as 32, 32 and 6. Zero or negative n sends
  // nothing.
  void repeat(char c, int n) {
    char chunk[32];
    for (int i = 0; i < 32; ++i) chunk[i] = c;
    while (n > 0) {
      int k = n < 32 ? n : 32;
      put(chunk, k);
      n -= k;
    }
  }
  // The total is kept as size_t and clamped here, since the printf family returns int.
  int count() const { return _count > 0x7fffffff ? 0x7fffffff : static_cast<int>(_count); }

private:
  Sink *_sink;
  size_t _count = 0;
};

// With a precision, the limit is tested before s[n] is read, so a string without a terminator is
// fine as long as it holds that many bytes.
size_t bounded_length(const char *s, int precision) {
  size_t n = 0;
  if (precision < 0) {
    while (s[n]) ++n;
  } else {
    while (n < static_cast<size_t>(precision) && s[n]) ++n;
  }
  return n;
}

// Text with padding to the field width.
void emit_padded(Emitter &out, const Spec &sp, const char *s, size_t n) {
  int pad = sp.width > static_cast<int>(n) ? sp.width - static_cast<int>(n) : 0;
  if (!sp.left) out.repeat(' ', pad);
  out.put(s, n);
  if (sp.left) out.repeat(' ', pad);
}

// An integer with sign or base prefix, precision zeros and padding.
void emit_integer(Emitter &out, Spec sp, unsigned long long magnitude, bool negative,
                  unsigned base, bool upper, bool is_signed) {
  const char *digits_of = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The longest case is a 64-bit value in octal, 22 digits.
  char digits[24];
  int nd = 0;
  // Precision 0 with value 0 prints no digits.
  if (!(magnitude == 0 && sp.precision == 0)) {
    do {
      // Digits come out lowest first, so they fill the array from its end: 255 in base 16 puts 'f'
      // at index 23, then 22, and d starts at 22.
      digits[sizeof digits - 1 - nd++] = digits_of[magnitude % base];
      magnitude /= base;
    } while (magnitude);
  }
  const char *d = digits + sizeof digits - nd;

  // Two places suffice: a sign is asked for only with base 10, "0x" only for unsigned base 16.
  char prefix[2];
  int np = 0;
  if (is_signed) {
    if (negative) prefix[np++] = '-';
    else if (sp.plus) prefix[np++] = '+';
    else if (sp.space) prefix[np++] = ' ';
  }
  // Zero gets no "0x", whether it printed as "0" or, with precision 0, as no digits at all.
  bool nonzero = nd > 0 && !(nd == 1 && d[0] == '0');
  if (sp.alt && base == 16 && nonzero) {
    prefix[np++] = '0';
    prefix[np++] = upper ? 'X' : 'x';
  }
  int zeros = sp.precision > nd ? sp.precision - nd : 0;
  // '#' with octal: the first digit is a zero.
  if (sp.alt && base == 8 && zeros == 0 && (nd == 0 || d[0] != '0')) zeros = 1;

  int body = np + zeros + nd;
  int pad = sp.width > body ? sp.width - body : 0;
  // The '0' flag turns the padding into zeros behind the prefix, unless '-' or a precision
  // overrules it. "%#08x" with 0x1f: body 4, pad 4, hence "0x00001f".
  if (sp.zero && !sp.left && sp.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!sp.left) out.repeat(' ', pad);
  out.put(prefix, np);
  out.repeat('0', zeros);
  out.put(d, nd);
  if (sp.left) out.repeat(' ', pad);
}

// Only the integer conversions look at the length; %c, %s and %p accept one and ignore it.
enum class Length { None, Hh, H, L, Ll, Z, J, T };

} // namespace

// Arguments are taken strictly in format order: a '*' width, a '*' precision, then the value. The
// caller keeps va_start and va_end.
int format(Sink *sink, const char *fmt, va_list ap) {
  Emitter out(sink);
  const char *p = fmt;
  while (*p) {
    if (*p != '%') {
      const char *start = p;
      while (*p && *p != '%') ++p;
      out.put(start, p - start);
      continue;
    }
    // Remembered so that an unknown conversion can be echoed from its '%' on.
    const char *conv_start = p++;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" gives the zero
    // flag and width 8.
    for (;; ++p) {
      if (*p == '-') sp.left = true;
      else if (*p == '0') sp.zero = true;
      else if (*p == '+') sp.plus = true;
      else if (*p == ' ') sp.space = true;
      else if (*p == '#') sp.alt = true;
      else break;
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        sp.left = true;
        // A negative '*' width means left-justify in its absolute value. INT32_MIN has no positive
        // counterpart in int, so it becomes the largest int.
        w = w == INT32_MIN ? 0x7fffffff : -w;
      }
      sp.width = w;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') {
        // Once the width reaches 100000000 further digits are skipped but still consumed; the
        // result stays at or below 999999999 and cannot overflow.
        if (sp.width < 100000000) sp.width = sp.width * 10 + (*p - '0');
        ++p;
      }
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        // A negative '*' precision counts as none given.
        sp.precision = pr < 0 ? -1 : pr;
        ++p;
      } else {
        // A '.' without digits means precision 0, not a missing one.
        int pr = 0;
        while (*p >= '0' && *p <= '9') {
          if (pr < 100000000) pr = pr * 10 + (*p - '0');
          ++p;
        }
        sp.precision = pr;
      }
    }
    Length len = Length::None;
    if (*p == 'h') {
      ++p;
      len = Length::H;
      if (*p == 'h') { ++p; len = Length::Hh; }
    } else if (*p == 'l') {
      ++p;
      len = Length::L;
      if (*p == 'l') { ++p; len = Length::Ll; }
    } else if (*p == 'z') { ++p; len = Length::Z; }
    else if (*p == 'j') { ++p; len = Length::J; }
    else if (*p == 't') { ++p; len = Length::T; }

    char c = *p;
    // Stays on the terminator if the format ends inside a conversion, so that the outer loop stops
    // there.
    if (c) ++p;
    switch (c) {
    case 'd':
    case 'i': {
      long long v;
      switch (len) {
      // Variadic calls promote char and short to int, so an int is fetched and then narrowed: %hhd
      // with 300 prints 44.
      case Length::Hh: v = static_cast<signed char>(va_arg(ap, int)); break;
      case Length::H: v = static_cast<short>(va_arg(ap, int)); break;
      case Length::L: v = va_arg(ap, long); break;
      case Length::Ll: v = va_arg(ap, long long); break;
      case Length::Z: v = static_cast<long long>(va_arg(ap, long)); break;   // ssize_t
      case Length::J: v = va_arg(ap, intmax_t); break;
      case Length::T: v = va_arg(ap, ptrdiff_t); break;
      default: v = va_arg(ap, int); break;
      }
      bool neg = v < 0;
      // Negated as unsigned, because the most negative long long has no positive counterpart.
      unsigned long long m = neg ? 0ull - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
      emit_integer(out, sp, m, neg, 10, false, true);
      break;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      unsigned long long v;
      switch (len) {
      case Length::Hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
      case Length::H: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
      case Length::L: v = va_arg(ap, unsigned long); break;
      case Length::Ll: v = va_arg(ap, unsigned long long); break;
      case Length::Z: v = va_arg(ap, size_t); break;
      case Length::J: v = va_arg(ap, uintmax_t); break;
      case Length::T: v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t)); break;
      default: v = va_arg(ap, unsigned); break;
      }
      unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
      emit_integer(out, sp, v, false, base, c == 'X', false);
      break;
    }
    case 'p': {
      const void *ptr = va_arg(ap, const void *);
      if (!ptr) {
        // As the host's C library prints a null pointer.
        emit_padded(out, sp, "(nil)", 5);
      } else {
        // Borrows the '#' handling for the "0x" prefix; width, '-' and '0' work as for %x.
        sp.alt = true;
        emit_integer(out, sp, reinterpret_cast<uintptr_t>(ptr), false, 16, false, false);
      }
      break;
    }
    case 'c': {
      char ch = static_cast<char>(va_arg(ap, int));
      emit_padded(out, sp, &ch, 1);
      break;
    }
    case 's': {
      const char *s = va_arg(ap, const char *);
      if (!s) {
        // A null string prints as "(null)" where it fits instead of faulting.
        s = (sp.precision < 0 || sp.precision >= 6) ? "(null)" : "";
      }
      emit_padded(out, sp, s, bounded_length(s, sp.precision));
      break;
    }
    case '%':
      out.put("%", 1);
      break;
    default:
      // Unknown or unsupported conversion (or the format ends inside one):
      // print it as written, consume no argument.
      out.put(conv_start, p - conv_start);
      break;
    }
  }
  return out.count();
}

} // namespace qvlibc
