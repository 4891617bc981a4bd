// The engines behind memcpy, memmove and memset.
//
// The word engine uses aligned accesses only: a source that is misaligned
// against the destination is read in aligned words and merged by shifts.
// Targets that forbid misaligned accesses (the direct entry may run with
// the MMU off, so all memory is Device memory) use it.
//
// The wide engine reads the source with misaligned loads and stores to the
// aligned destination in 32-byte chunks; only built where the architecture
// allows misaligned accesses everywhere (QV_COPY_UNALIGNED), which is the
// x86 host.
//
// The pair engine (libc/src/arch-arm64/*.S, AArch64 only: QV_COPY_PAIRS)
// moves 32 bytes per ldp/stp of q registers with misaligned heads and
// tails, and zero-fills with DC ZVA. It needs Normal cacheable memory, so
// on AArch64 the choice is made at run time: the word engine until the
// entry says otherwise with select_copy_engine (the UEFI entry at once:
// the firmware runs with the MMU and caches on; the direct entry once it
// has turned them on), and the word engine again before anything turns
// them off.
//
// memcpy/memmove/memset are the engine the build selects; the engines are
// named here so that the host's tests run the target's engine too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#define QV_COPY_UNALIGNED 1
#else
#define QV_COPY_UNALIGNED 0
#endif

#if defined(__aarch64__)
#define QV_COPY_PAIRS 1
#else
#define QV_COPY_PAIRS 0
#endif

#if QV_COPY_PAIRS
extern "C" {
void *pair_memcpy(void *dst, const void *src, size_t n);
void *pair_memmove(void *dst, const void *src, size_t n);
void *pair_memset(void *dst, int c, size_t n);
// The pair engine's SIMD also runs xxHash32's stripes (the content
// checksum of compressed modules; formats/xxhash32.h): the four lanes in
// v, the stripes of [p, p + n); answers the bytes taken (n rounded down
// to 16).
size_t pair_xxh32_stripes(uint32_t v[4], const void *p, size_t n);
}
#endif

namespace qvlibc {

void *word_memcpy(void *dst, const void *src, size_t n);
void *word_memmove(void *dst, const void *src, size_t n);
void *word_memset(void *dst, int c, size_t n);

#if QV_COPY_UNALIGNED
void *wide_memcpy(void *dst, const void *src, size_t n);
void *wide_memmove(void *dst, const void *src, size_t n);
void *wide_memset(void *dst, int c, size_t n);
#endif

// Which engine memcpy/memmove/memset run where the choice is made at run
// time (AArch64); elsewhere the build's engine runs whatever is selected.
enum class Copy_engine : unsigned char { word, pair };
void select_copy_engine(Copy_engine e);
Copy_engine selected_copy_engine();

// Whether misaligned loads and stores are allowed now: always where the
// architecture allows them everywhere, with the pair engine on AArch64
// (Normal cacheable memory), never with the word engine there.
inline bool misaligned_allowed() {
#if QV_COPY_PAIRS
  return selected_copy_engine() == Copy_engine::pair;
#else
  return QV_COPY_UNALIGNED;
#endif
}

// 16 bytes from s to d, either end misaligned, in one pair of loads and one
// pair of stores (inline: the callers copy many short runs); only where
// misaligned_allowed(). The ranges must not overlap.
inline void copy_chunk16(void *d, const void *s) {
#if QV_COPY_PAIRS
  uint64_t a, b;
  asm volatile("ldp %0, %1, [%2]" : "=&r"(a), "=r"(b) : "r"(s) : "memory");
  asm volatile("stp %0, %1, [%2]" : : "r"(a), "r"(b), "r"(d) : "memory");
#else
  __builtin_memcpy(d, s, 16);
#endif
}

} // namespace qvlibc
