#include "formats/lz4_codec.h"

#include <lz4frame.h>
#include <lz4hc.h>
#include <string.h>

#include <stdexcept>
#include <string>

namespace bimg {

namespace {

struct Host_engine {
  static void copy(uint8_t *d, const uint8_t *s, size_t n) { memcpy(d, s, n); }
  static void fill(uint8_t *d, uint8_t v, size_t n) { memset(d, v, n); }
  static bool chunks() { return true; }
  static void chunk16(uint8_t *d, const uint8_t *s) { memcpy(d, s, 16); }
  static uint32_t hash(const uint8_t *p, size_t n) { return xxh32::hash(p, n); }
};

}   // namespace

std::vector<uint8_t> lz4_compress(const uint8_t *data, size_t size, int level) {
  LZ4F_preferences_t prefs;
  memset(&prefs, 0, sizeof prefs);
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.contentSize = size;
  prefs.compressionLevel = level;
  std::vector<uint8_t> out(LZ4F_compressFrameBound(size, &prefs));
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), data, size, &prefs);
  if (LZ4F_isError(n))
    throw std::runtime_error(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

lz4::Result lz4_decode(const uint8_t *frame, uint64_t size, uint8_t *dst, uint64_t dst_size, lz4::Mode mode) {
  return lz4::decode<Host_engine>(frame, size, dst, dst_size, mode);
}

}   // namespace bimg
