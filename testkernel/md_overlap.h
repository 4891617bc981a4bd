// When two typed memory descriptors that share memory are the loader's
// KiB rounding and not a fault.
//
// Descriptors are KiB-granular (docs/kernel-handoff.md): a region smaller
// than a KiB is described by the whole KiB it lies in, and neighbours of
// that size share the KiB, each with a descriptor of just that KiB (two
// reserved-memory nodes of 0x80 bytes at 0xd0000000 and 0xd0000080 both
// give [d0000000, d00003ff]). An overlap is that rounding when it is one
// KiB, one of the two descriptors is exactly that KiB and the KiB is at an
// end of the other (where a neighbour begins or ends); every other overlap
// (a firmware range cut inside a KiB that a larger region also reaches
// into, two ranges over the same memory, a small range inside a larger
// one) is a fault.
#pragma once

#include <stdint.h>

namespace tk {

// Both descriptors inclusive, KiB-aligned as descriptors are, and sharing
// at least one byte.
inline bool overlap_is_kib_rounding(uint64_t a_first, uint64_t a_last, uint64_t b_first, uint64_t b_last)
{
  const uint64_t first = a_first > b_first ? a_first : b_first;
  const uint64_t last = a_last < b_last ? a_last : b_last;
  if (last < first || last - first != 0x3ff) return false;
  const bool a_is_it = a_first == first && a_last == last, b_is_it = b_first == first && b_last == last;
  const bool at_end_of_a = a_first == first || a_last == last, at_end_of_b = b_first == first || b_last == last;
  return (a_is_it && at_end_of_b) || (b_is_it && at_end_of_a);
}

} // namespace tk
