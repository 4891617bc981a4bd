/*
 * Walks a packed attribute block until a key matches or the end descriptor appears; no size is
 * passed in, so the block must be well formed and terminated.
 */
#include "loader/attributes.h"

#include "formats/boot_image.h"
#include "qvlibc/string.h"

namespace {

uint64_t read_len(const uint8_t *p, unsigned width) {
  switch (width) {
  case 1: return fmt::rd8(p);
  case 2: return fmt::rd16(p);
  case 4: return fmt::rd32(p);
  default: return fmt::rd64(p);
  }
}

} // namespace

bool attr_find(const uint8_t *attrs, const char *key, size_t key_len, const uint8_t **value,
               uint64_t *value_len) {
  if (!attrs)
    return false;
  const uint8_t *p = attrs;
  // Each entry: descriptor, key length, value length, key, value. A
  // descriptor with bit 7 clear ends the block.
  while (*p & bimg::attr_entry_follows) {
    uint8_t d = *p++;
    unsigned kw = bimg::attr_len_width(d);
    unsigned vw = bimg::attr_len_width(d >> 2);
    uint64_t kl = read_len(p, kw);
    p += kw;
    uint64_t vl = read_len(p, vw);
    p += vw;
    const uint8_t *k = p;
    const uint8_t *v = p + kl;
    // Comparing lengths first keeps "node" from matching "nodes".
    if (kl == key_len && memcmp(k, key, key_len) == 0) {
      *value = v;
      *value_len = vl;
      return true;
    }
    // Entries follow each other without padding: with one-byte lengths, a 5-byte key and a 3-byte
    // value, the next descriptor is 11 bytes on.
    p = v + vl;
  }
  return false;
}
