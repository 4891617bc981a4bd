// String and memory functions of the loader's C subset.
//
// The memory functions move machine words where source and destination
// share their alignment and fall back to bytes for the ends. The build
// keeps GCC from turning the byte loops back into calls of these very
// functions (-fno-tree-loop-distribute-patterns).

#include "qvlibc/string.h"

#include <stdint.h>

namespace {

typedef uint64_t __attribute__((__may_alias__)) word_t;
constexpr size_t word = sizeof(word_t);
constexpr uintptr_t word_mask = word - 1;

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;
inline bool has_zero_byte(uint64_t v) { return ((v - ones) & ~v & highs) != 0; }

inline uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void copy_forward(unsigned char *d, const unsigned char *s, size_t n) {
  if (n >= 2 * word && ((addr(d) ^ addr(s)) & word_mask) == 0) {
    while (addr(d) & word_mask) {
      *d++ = *s++;
      --n;
    }
    word_t *dw = reinterpret_cast<word_t *>(d);
    const word_t *sw = reinterpret_cast<const word_t *>(s);
    for (; n >= 4 * word; n -= 4 * word, dw += 4, sw += 4) {
      word_t a = sw[0], b = sw[1], c = sw[2], e = sw[3];
      dw[0] = a;
      dw[1] = b;
      dw[2] = c;
      dw[3] = e;
    }
    for (; n >= word; n -= word) *dw++ = *sw++;
    d = reinterpret_cast<unsigned char *>(dw);
    s = reinterpret_cast<const unsigned char *>(sw);
  }
  while (n--) *d++ = *s++;
}

void copy_backward(unsigned char *d, const unsigned char *s, size_t n) {
  d += n;
  s += n;
  if (n >= 2 * word && ((addr(d) ^ addr(s)) & word_mask) == 0) {
    while (addr(d) & word_mask) {
      *--d = *--s;
      --n;
    }
    word_t *dw = reinterpret_cast<word_t *>(d);
    const word_t *sw = reinterpret_cast<const word_t *>(s);
    for (; n >= word; n -= word) *--dw = *--sw;
    d = reinterpret_cast<unsigned char *>(dw);
    s = reinterpret_cast<const unsigned char *>(sw);
  }
  while (n--) *--d = *--s;
}

} // namespace

extern "C" {

void *memcpy(void *dst, const void *src, size_t n) {
  copy_forward(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), n);
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (d == s || n == 0) return dst;
  // Copy away from the overlap: forward when the destination lies below
  // the source (or apart from it), backward when it lies inside it.
  if (addr(d) - addr(s) >= n) copy_forward(d, s, n);
  else copy_backward(d, s, n);
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  unsigned char b = static_cast<unsigned char>(c);
  if (n >= 2 * word) {
    while (addr(d) & word_mask) {
      *d++ = b;
      --n;
    }
    uint64_t v = ones * b;
    word_t *dw = reinterpret_cast<word_t *>(d);
    for (; n >= 4 * word; n -= 4 * word, dw += 4) {
      dw[0] = v;
      dw[1] = v;
      dw[2] = v;
      dw[3] = v;
    }
    for (; n >= word; n -= word) *dw++ = v;
    d = reinterpret_cast<unsigned char *>(dw);
  }
  while (n--) *d++ = b;
  return dst;
}

int memcmp(const void *a, const void *b, size_t n) {
  auto *x = static_cast<const unsigned char *>(a);
  auto *y = static_cast<const unsigned char *>(b);
  if (n >= 2 * word && ((addr(x) ^ addr(y)) & word_mask) == 0) {
    while (addr(x) & word_mask) {
      if (*x != *y) return *x - *y;
      ++x, ++y, --n;
    }
    // Skip equal words; the first differing one is settled bytewise below.
    while (n >= word && *reinterpret_cast<const word_t *>(x) == *reinterpret_cast<const word_t *>(y)) {
      x += word;
      y += word;
      n -= word;
    }
  }
  for (; n; ++x, ++y, --n)
    if (*x != *y) return *x - *y;
  return 0;
}

void *memchr(const void *s, int c, size_t n) {
  auto *p = static_cast<const unsigned char *>(s);
  unsigned char b = static_cast<unsigned char>(c);
  for (; n; ++p, --n)
    if (*p == b) return const_cast<unsigned char *>(p);
  return nullptr;
}

// Reads whole aligned words, which never cross a page; such a word may hold
// bytes behind the terminator, hence no address checking here.
__attribute__((no_sanitize("address"))) size_t strlen(const char *s) {
  const char *p = s;
  while (addr(p) & word_mask) {
    if (!*p) return p - s;
    ++p;
  }
  const word_t *w = reinterpret_cast<const word_t *>(p);
  while (!has_zero_byte(*w)) ++w;
  p = reinterpret_cast<const char *>(w);
  while (*p) ++p;
  return p - s;
}

size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

char *strchr(const char *s, int c) {
  char ch = static_cast<char>(c);
  for (;; ++s) {
    if (*s == ch) return const_cast<char *>(s);
    if (!*s) return nullptr;
  }
}

char *strrchr(const char *s, int c) {
  char ch = static_cast<char>(c);
  const char *last = nullptr;
  for (;; ++s) {
    if (*s == ch) last = s;
    if (!*s) return const_cast<char *>(last);
  }
}

int strcmp(const char *a, const char *b) {
  auto *x = reinterpret_cast<const unsigned char *>(a);
  auto *y = reinterpret_cast<const unsigned char *>(b);
  while (*x && *x == *y) ++x, ++y;
  return *x - *y;
}

int strncmp(const char *a, const char *b, size_t n) {
  auto *x = reinterpret_cast<const unsigned char *>(a);
  auto *y = reinterpret_cast<const unsigned char *>(b);
  for (; n; ++x, ++y, --n) {
    if (*x != *y) return *x - *y;
    if (!*x) return 0;
  }
  return 0;
}

char *strstr(const char *haystack, const char *needle) {
  if (!*needle) return const_cast<char *>(haystack);
  for (; *haystack; ++haystack) {
    const char *h = haystack, *n = needle;
    while (*n && *h == *n) ++h, ++n;
    if (!*n) return const_cast<char *>(haystack);
  }
  return nullptr;
}

} // extern "C"
