#include "loader/module_decode.h"

#include "formats/stub_identity.h"
#include "qvlibc/copy_engine.h"
#include "qvlibc/string.h"

// The stub says which forms of compressed modules it decodes (qvimage
// builds compressed images only for a stub that names the form).
__attribute__((used)) const auto stub_decodes = stubid::decodes("lz4");

namespace {

// The copy engine as the decoder takes it: memcpy and memset as selected,
// whole chunks where misaligned accesses are allowed, and the content
// checksum through the pair engine's SIMD where it runs.
struct Engine {
  static void copy(uint8_t *d, const uint8_t *s, size_t n) { memcpy(d, s, n); }
  static void fill(uint8_t *d, uint8_t v, size_t n) { memset(d, v, n); }
  static bool chunks() { return qvlibc::misaligned_allowed(); }
  static void chunk16(uint8_t *d, const uint8_t *s) { qvlibc::copy_chunk16(d, s); }
  static uint32_t hash(const uint8_t *p, size_t n) { return content_hash(p, n); }
};

}   // namespace

uint32_t content_hash(const uint8_t *p, size_t n) {
#if QV_COPY_PAIRS
  if (n >= 16 && qvlibc::misaligned_allowed()) {
    uint32_t v[4];
    xxh32::start(v, 0);
    return xxh32::finish(v, p, n, pair_xxh32_stripes(v, p, n), 0);
  }
#endif
  return xxh32::hash(p, n);
}

lz4::Result decode_lz4(const uint8_t *frame, uint64_t size, uint8_t *dst, uint64_t dst_size, lz4::Mode mode) {
  return lz4::decode<Engine>(frame, size, dst, dst_size, mode);
}
