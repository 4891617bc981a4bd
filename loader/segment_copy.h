// The copy of an ELF segment's file bytes to its load address.
#pragma once

#include <stdint.h>

// Copies n bytes in 8-byte words when dst and src are both 8-byte aligned,
// bytewise otherwise; no intermediate buffer. The ranges must not overlap.
void copy_segment(uint8_t *dst, const uint8_t *src, uint64_t n);
