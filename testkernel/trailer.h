// The trailer every test module carries at its very end: it names the
// module and holds a CRC32 over all bytes before it, so the test kernel can
// tell from the inside that a module arrived whole and where it belongs.
// Plain C so that the host tool that appends it shares this header.
#ifndef TESTKERNEL_TRAILER_H
#define TESTKERNEL_TRAILER_H

#include <stdint.h>

#define TK_TRAILER_SIZE 32u
#define TK_TRAILER_MAGIC "QvTkMod1"      /* 8 bytes, no NUL stored */
#define TK_TRAILER_OFF_MAGIC 0u          /* 8 bytes */
#define TK_TRAILER_OFF_LENGTH 8u         /* u32 LE: bytes before the trailer */
#define TK_TRAILER_OFF_CRC 12u           /* u32 LE: CRC32 of those bytes */
#define TK_TRAILER_OFF_NAME 16u          /* 16 bytes, NUL padded, at most 15 chars */
#define TK_TRAILER_NAME_SIZE 16u

/* CRC32 as in zip and PNG: reflected polynomial 0xEDB88320, initial and
   final value all ones. Bitwise: the modules are small. */
static inline uint32_t tk_crc32(const uint8_t *p, uint64_t n)
{
  uint32_t crc = 0xffffffffu;
  for (uint64_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

#endif
