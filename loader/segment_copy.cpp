/*
 * Hands the whole copy to a single memcpy call.
 */
#include "loader/segment_copy.h"

#include "qvlibc/string.h"

// When n is 0, nothing is written.
void copy_segment(uint8_t *dst, const uint8_t *src, uint64_t n) { memcpy(dst, src, size_t(n)); }
