// The two engines behind memcpy, memmove and memset.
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
// memcpy/memmove/memset are the engine the build selects; both engines
// are named here so that the host's tests run the target's engine too.
#pragma once

#include <stddef.h>

#if defined(__x86_64__) || defined(__i386__)
#define QV_COPY_UNALIGNED 1
#else
#define QV_COPY_UNALIGNED 0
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

} // namespace qvlibc
