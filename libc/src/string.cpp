// String and memory functions of the loader's C subset.
//
// The memory functions come in engines (see qvlibc/copy_engine.h):
// machine words with aligned accesses only, for memory that may be Device
// memory, and wide chunks with misaligned loads where the architecture
// allows them (both here, in C++), and on AArch64 the pair engine of
// arch-arm64/*.S. Both of these store to the aligned destination. The build keeps GCC from turning the
// loops back into calls of these very functions
// (-fno-tree-loop-distribute-patterns); the misaligned accesses go through
// aligned(1) types, never through a call of memcpy.

#include "qvlibc/string.h"

#include "qvlibc/copy_engine.h"

#include <stdint.h>



namespace {

typedef uint64_t __attribute__((__may_alias__)) word_t;
constexpr size_t word = sizeof(word_t);
constexpr uintptr_t word_mask = word - 1;

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;
inline bool has_zero_byte(uint64_t v) { return ((v - ones) & ~v & highs) != 0; }

inline uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Moving eight words per step, all loads before all stores, lets the compiler
// use the widest loads and stores the build allows (pairs of registers on
// the target, vector registers on the host); loading first also keeps an
// overlapping move correct, as a step never overwrites bytes it has yet to
// read. The steps start on a 64-byte boundary of the destination, so no
// store of a step straddles two cache lines.
constexpr uintptr_t line_mask = 63;

inline void copy_words_forward(word_t *&d, const word_t *&s, size_t &n) {
  for (; (addr(d) & line_mask) && n >= word; n -= word) *d++ = *s++;
  for (; n >= 8 * word; n -= 8 * word, d += 8, s += 8) {
    word_t a = s[0], b = s[1], c = s[2], e = s[3], f = s[4], g = s[5], h = s[6], i = s[7];
    d[0] = a, d[1] = b, d[2] = c, d[3] = e, d[4] = f, d[5] = g, d[6] = h, d[7] = i;
  }
  for (; n >= word; n -= word) *d++ = *s++;
}

inline void copy_words_backward(word_t *&d, const word_t *&s, size_t &n) {
  for (; (addr(d) & line_mask) && n >= word; n -= word) *--d = *--s;
  for (; n >= 8 * word; n -= 8 * word) {
    d -= 8, s -= 8;
    word_t a = s[0], b = s[1], c = s[2], e = s[3], f = s[4], g = s[5], h = s[6], i = s[7];
    d[0] = a, d[1] = b, d[2] = c, d[3] = e, d[4] = f, d[5] = g, d[6] = h, d[7] = i;
  }
  for (; n >= word; n -= word) *--d = *--s;
}

// Source and destination differ in their alignment. The target does not
// allow misaligned accesses (the direct entry may run with the MMU off), so
// the source is read in aligned words and each destination word is merged
// from two neighbours (little-endian: the lower address gives the lower
// bits). The first and last word read may hold bytes outside the source
// range, but never outside that aligned word, so never another page: hence
// no address checking here.
inline uint64_t merge(uint64_t lo, uint64_t hi, unsigned rs, unsigned ls) {
  return (lo >> rs) | (hi << ls);
}

// Eight destination words per step from the nine source words at w, for
// `steps` steps up (forward) or down (backward) from d and w. The low and
// the high halves are loaded as two runs of eight, not shared, and the
// function is kept out of line with the shift counts as plain parameters:
// in this shape GCC merges two words at once in vector registers where the
// build has them.
__attribute__((noinline, no_sanitize("address"))) void merge_steps(word_t *d, const word_t *w, size_t steps,
                                                                   long dir, unsigned rs, unsigned ls) {
  for (; steps; --steps, d += dir, w += dir) {
    uint64_t x0 = w[0], x1 = w[1], x2 = w[2], x3 = w[3], x4 = w[4], x5 = w[5], x6 = w[6], x7 = w[7];
    uint64_t y0 = w[1], y1 = w[2], y2 = w[3], y3 = w[4], y4 = w[5], y5 = w[6], y6 = w[7], y7 = w[8];
    uint64_t o0 = merge(x0, y0, rs, ls), o1 = merge(x1, y1, rs, ls), o2 = merge(x2, y2, rs, ls),
             o3 = merge(x3, y3, rs, ls), o4 = merge(x4, y4, rs, ls), o5 = merge(x5, y5, rs, ls),
             o6 = merge(x6, y6, rs, ls), o7 = merge(x7, y7, rs, ls);
    d[0] = o0, d[1] = o1, d[2] = o2, d[3] = o3, d[4] = o4, d[5] = o5, d[6] = o6, d[7] = o7;
  }
}

__attribute__((no_sanitize("address"))) void merge_forward(word_t *&d, const unsigned char *&s, size_t &n) {
  unsigned r = addr(s) & word_mask, rs = 8 * r, ls = 64 - rs;
  const word_t *w = reinterpret_cast<const word_t *>(s - r);
  for (; (addr(d) & line_mask) && n >= word; n -= word, ++w) *d++ = merge(w[0], w[1], rs, ls);
  size_t steps = n / (8 * word);
  merge_steps(d, w, steps, 8, rs, ls);
  d += 8 * steps, w += 8 * steps, n -= 8 * word * steps;
  for (; n >= word; n -= word, ++w) *d++ = merge(w[0], w[1], rs, ls);
  s = reinterpret_cast<const unsigned char *>(w) + r;
}

// s is the end of the source, d the (aligned) end of the destination.
__attribute__((no_sanitize("address"))) void merge_backward(word_t *&d, const unsigned char *&s, size_t &n) {
  unsigned r = addr(s) & word_mask, rs = 8 * r, ls = 64 - rs;
  const word_t *w = reinterpret_cast<const word_t *>(s - r);   // holds the last r source bytes
  for (; (addr(d) & line_mask) && n >= word; n -= word, --w) *--d = merge(w[-1], w[0], rs, ls);
  size_t steps = n / (8 * word);
  if (steps) merge_steps(d - 8, w - 8, steps, -8, rs, ls);
  d -= 8 * steps, w -= 8 * steps, n -= 8 * word * steps;
  for (; n >= word; n -= word, --w) *--d = merge(w[-1], w[0], rs, ls);
  s = reinterpret_cast<const unsigned char *>(w) + r;
}

void *word_copy_forward(unsigned char *d, const unsigned char *s, size_t n) {
  void *r = d;
  if (n >= 2 * word) {
    while (addr(d) & word_mask) {
      *d++ = *s++;
      --n;
    }
    word_t *dw = reinterpret_cast<word_t *>(d);
    if ((addr(s) & word_mask) == 0) {
      const word_t *sw = reinterpret_cast<const word_t *>(s);
      copy_words_forward(dw, sw, n);
      s = reinterpret_cast<const unsigned char *>(sw);
    } else {
      merge_forward(dw, s, n);
    }
    d = reinterpret_cast<unsigned char *>(dw);
  }
  while (n--) *d++ = *s++;
  return r;
}

void word_copy_backward(unsigned char *d, const unsigned char *s, size_t n) {
  d += n;
  s += n;
  if (n >= 2 * word) {
    while (addr(d) & word_mask) {
      *--d = *--s;
      --n;
    }
    word_t *dw = reinterpret_cast<word_t *>(d);
    if ((addr(s) & word_mask) == 0) {
      const word_t *sw = reinterpret_cast<const word_t *>(s);
      copy_words_backward(dw, sw, n);
      s = reinterpret_cast<const unsigned char *>(sw);
    } else {
      merge_backward(dw, s, n);
    }
    d = reinterpret_cast<unsigned char *>(dw);
  }
  while (n--) *--d = *--s;
}

#if QV_COPY_UNALIGNED

// The wide engine. A chunk is a 64-byte line: one register where the
// processor has 64-byte vectors, two or four narrower ones otherwise. The
// bulk loops are built three times (target_clones: AVX-512, AVX2, the
// baseline's SSE2) and the widest build the processor runs is picked when
// the program starts; everything else is plain C++.
typedef uint64_t chunk_t __attribute__((vector_size(64), may_alias));
typedef uint64_t uchunk_t __attribute__((vector_size(64), may_alias, aligned(1)));
typedef uint64_t piece32_t __attribute__((vector_size(32), may_alias, aligned(1)));
typedef uint64_t piece16_t __attribute__((vector_size(16), may_alias, aligned(1)));
typedef uint64_t __attribute__((may_alias, aligned(1))) piece8_t;
typedef uint32_t __attribute__((may_alias, aligned(1))) piece4_t;
constexpr size_t chunk = sizeof(chunk_t);
constexpr uintptr_t chunk_mask = chunk - 1;

#if defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define QV_WIDE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
// Clang's and the sanitizers' builds take the one default build.
#define QV_WIDE_CLONES
#endif

// Macros rather than functions: a chunk passed by value would be an ABI
// question between the clones, and these are single moves anyway.
#define load(p) (*reinterpret_cast<const uchunk_t *>(p))
#define store(p, v) (*reinterpret_cast<uchunk_t *>(p) = (v))
#define store_aligned(p, v) (*reinterpret_cast<chunk_t *>(p) = (v))

// Fewer than two chunks: the first and the last piece of the widest size
// that fits, overlapping in the middle. Everything is loaded before
// anything is stored, so this serves memmove in both directions.
// A macro, not a template: a template argument would drop the aligned(1)
// of the piece types.
#define ends(T, d, s, n)                                                                          \
  do {                                                                                             \
    T a_ = *reinterpret_cast<const T *>(s), b_ = *reinterpret_cast<const T *>((s) + (n) - sizeof(T)); \
    *reinterpret_cast<T *>(d) = a_, *reinterpret_cast<T *>((d) + (n) - sizeof(T)) = b_;           \
  } while (0)

inline void wide_small(unsigned char *d, const unsigned char *s, size_t n) {
  if (n >= chunk) ends(uchunk_t, d, s, n);
  else if (n >= 32) ends(piece32_t, d, s, n);
  else if (n >= 16) ends(piece16_t, d, s, n);
  else if (n >= 8) ends(piece8_t, d, s, n);
  else if (n >= 4) ends(piece4_t, d, s, n);
  else if (n) {
    unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
    d[0] = a, d[n / 2] = b, d[n - 1] = c;
  }
}

// n >= 2 chunks. The first and the last chunk are loaded up front and
// stored (misaligned) at the very end; between them the destination is
// written in aligned chunks, four per step, all loads of a step before its
// stores. Going up with the destination below the source (or apart from
// it), no store reaches a byte still to be read.
QV_WIDE_CLONES void wide_forward(unsigned char *d, const unsigned char *s, size_t n) {
  chunk_t head = load(s), tail = load(s + n - chunk);
  size_t k = chunk - (addr(d) & chunk_mask);   // 1..chunk: up to the first aligned chunk
  unsigned char *dd = d + k;
  const unsigned char *ss = s + k;
  size_t m = n - k - chunk;   // the bytes between the head and the tail chunk
  for (; m >= 4 * chunk; m -= 4 * chunk, dd += 4 * chunk, ss += 4 * chunk) {
    chunk_t a = load(ss), b = load(ss + chunk), c = load(ss + 2 * chunk), e = load(ss + 3 * chunk);
    store_aligned(dd, a), store_aligned(dd + chunk, b), store_aligned(dd + 2 * chunk, c),
        store_aligned(dd + 3 * chunk, e);
  }
  // The last of these may run into the tail chunk, which is stored after.
  for (; m; m = m > chunk ? m - chunk : 0, dd += chunk, ss += chunk) store_aligned(dd, load(ss));
  store(d, head);
  store(d + n - chunk, tail);
}

// The mirror image, from the top down, for a destination above an
// overlapping source.
QV_WIDE_CLONES void wide_backward(unsigned char *d, const unsigned char *s, size_t n) {
  chunk_t head = load(s), tail = load(s + n - chunk);
  size_t k = ((addr(d + n) - 1) & chunk_mask) + 1;   // 1..chunk: above the last aligned chunk
  unsigned char *dd = d + n - k;
  const unsigned char *ss = s + n - k;
  size_t m = n - k - chunk;
  for (; m >= 4 * chunk; m -= 4 * chunk) {
    dd -= 4 * chunk, ss -= 4 * chunk;
    chunk_t a = load(ss), b = load(ss + chunk), c = load(ss + 2 * chunk), e = load(ss + 3 * chunk);
    store_aligned(dd, a), store_aligned(dd + chunk, b), store_aligned(dd + 2 * chunk, c),
        store_aligned(dd + 3 * chunk, e);
  }
  for (; m; m = m > chunk ? m - chunk : 0) {
    dd -= chunk, ss -= chunk;
    store_aligned(dd, load(ss));
  }
  store(d, head);
  store(d + n - chunk, tail);
}

QV_WIDE_CLONES void wide_fill(unsigned char *d, uint64_t v, size_t n) {
  chunk_t x = {v, v, v, v, v, v, v, v};
  store(d, x);
  store(d + n - chunk, x);
  unsigned char *dd = d + chunk - (addr(d) & chunk_mask);
  size_t m = n - (dd - d) - chunk;
  for (; m >= 4 * chunk; m -= 4 * chunk, dd += 4 * chunk)
    store_aligned(dd, x), store_aligned(dd + chunk, x), store_aligned(dd + 2 * chunk, x),
        store_aligned(dd + 3 * chunk, x);
  for (; m; m = m > chunk ? m - chunk : 0, dd += chunk) store_aligned(dd, x);
}

#undef ends
#undef load
#undef store
#undef store_aligned

#endif // QV_COPY_UNALIGNED

// The engine memcpy/memmove/memset run on AArch64 (copy_engine.h): the
// word engine, safe with the MMU off, until an entry selects the pairs.
qvlibc::Copy_engine copy_engine_in_use = qvlibc::Copy_engine::word;

} // namespace

namespace qvlibc {

void select_copy_engine(Copy_engine e) { copy_engine_in_use = e; }
Copy_engine selected_copy_engine() { return copy_engine_in_use; }

void *word_memcpy(void *dst, const void *src, size_t n) {
  return word_copy_forward(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), n);
}

void *word_memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (d == s || n == 0) return dst;
  // Copy away from the overlap: forward when the destination lies below
  // the source (or apart from it), backward when it lies inside it.
  if (addr(d) - addr(s) >= n) word_copy_forward(d, s, n);
  else word_copy_backward(d, s, n);
  return dst;
}

void *word_memset(void *dst, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  unsigned char b = static_cast<unsigned char>(c);
  if (n >= 2 * word) {
    while (addr(d) & word_mask) {
      *d++ = b;
      --n;
    }
    uint64_t v = ones * b;
    word_t *dw = reinterpret_cast<word_t *>(d);
    for (; (addr(dw) & line_mask) && n >= word; n -= word) *dw++ = v;
    for (; n >= 8 * word; n -= 8 * word, dw += 8)
      dw[0] = v, dw[1] = v, dw[2] = v, dw[3] = v, dw[4] = v, dw[5] = v, dw[6] = v, dw[7] = v;
    for (; n >= word; n -= word) *dw++ = v;
    d = reinterpret_cast<unsigned char *>(dw);
  }
  while (n--) *d++ = b;
  return dst;
}

#if QV_COPY_UNALIGNED

void *wide_memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (n < 2 * chunk) wide_small(d, s, n);
  else wide_forward(d, s, n);
  return dst;
}

void *wide_memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (n < 2 * chunk) wide_small(d, s, n);
  else if (addr(d) - addr(s) >= n) wide_forward(d, s, n);   // also d == s: harmless
  else wide_backward(d, s, n);
  return dst;
}

void *wide_memset(void *dst, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  uint64_t v = ones * static_cast<unsigned char>(c);
  if (n >= 2 * chunk) {
    wide_fill(d, v, n);
  } else if (n >= 8) {
    // As in wide_small: pieces from both ends, overlapping in the middle.
    for (size_t i = 0; i + 8 < n; i += 8) *reinterpret_cast<piece8_t *>(d + i) = v;
    *reinterpret_cast<piece8_t *>(d + n - 8) = v;
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(v);
  }
  return dst;
}

#endif // QV_COPY_UNALIGNED

} // namespace qvlibc

extern "C" {

#if QV_COPY_UNALIGNED
void *memcpy(void *dst, const void *src, size_t n) { return qvlibc::wide_memcpy(dst, src, n); }
void *memmove(void *dst, const void *src, size_t n) { return qvlibc::wide_memmove(dst, src, n); }
void *memset(void *dst, int c, size_t n) { return qvlibc::wide_memset(dst, c, n); }
#elif QV_COPY_PAIRS
void *memcpy(void *dst, const void *src, size_t n) {
  return copy_engine_in_use == qvlibc::Copy_engine::pair ? pair_memcpy(dst, src, n) : qvlibc::word_memcpy(dst, src, n);
}
void *memmove(void *dst, const void *src, size_t n) {
  return copy_engine_in_use == qvlibc::Copy_engine::pair ? pair_memmove(dst, src, n)
                                                         : qvlibc::word_memmove(dst, src, n);
}
void *memset(void *dst, int c, size_t n) {
  return copy_engine_in_use == qvlibc::Copy_engine::pair ? pair_memset(dst, c, n) : qvlibc::word_memset(dst, c, n);
}
#else
void *memcpy(void *dst, const void *src, size_t n) { return qvlibc::word_memcpy(dst, src, n); }
void *memmove(void *dst, const void *src, size_t n) { return qvlibc::word_memmove(dst, src, n); }
void *memset(void *dst, int c, size_t n) { return qvlibc::word_memset(dst, c, n); }
#endif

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
