// The copy of an ELF segment's file bytes to its load address.
#pragma once

#include <stdint.h>

// Copies n bytes through memcpy, whatever the alignment of either end (the
// engines merge misaligned sources in words or read them misaligned; no
// byte loop); no intermediate buffer. The ranges must not overlap.
void copy_segment(uint8_t *dst, const uint8_t *src, uint64_t n);
