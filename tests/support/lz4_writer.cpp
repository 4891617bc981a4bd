#include "tests/support/lz4_writer.h"

#include <lz4frame.h>
#include <string.h>

#include <stdexcept>

#include "formats/xxhash32.h"

namespace lz4w {

namespace {

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

}   // namespace

void Block::length(size_t extra) {
  for (; extra >= 255; extra -= 255) b_.push_back(255);
  b_.push_back(uint8_t(extra));
}

Block &Block::seq(const Bytes &literals, unsigned offset, size_t match) {
  const size_t l = literals.size(), m = match - 4;
  b_.push_back(uint8_t((l >= 15 ? 15 : l) << 4 | (m >= 15 ? 15 : m)));
  if (l >= 15) length(l - 15);
  b_.insert(b_.end(), literals.begin(), literals.end());
  b_.push_back(uint8_t(offset));
  b_.push_back(uint8_t(offset >> 8));
  if (m >= 15) length(m - 15);
  return *this;
}

Block &Block::last(const Bytes &literals) {
  const size_t l = literals.size();
  b_.push_back(uint8_t((l >= 15 ? 15 : l) << 4));
  if (l >= 15) length(l - 15);
  b_.insert(b_.end(), literals.begin(), literals.end());
  return *this;
}

Frame::Frame(const Descriptor &d) : d_(d) {
  put32(b_, 0x184D2204u);
  const uint8_t flg =
      uint8_t(0x40 | (d.independent ? 0x20 : 0) | (d.block_checksum ? 0x10 : 0) |
              (d.content_size ? 0x08 : 0) | (d.content_checksum ? 0x04 : 0) | (d.dict_id ? 1 : 0));
  b_.push_back(flg);
  b_.push_back(uint8_t(d.block_code << 4));
  if (d.content_size) {
    put32(b_, uint32_t(d.content_size_value));
    put32(b_, uint32_t(d.content_size_value >> 32));
  }
  if (d.dict_id) put32(b_, 0x12345678u);
  b_.push_back(uint8_t(xxh32::hash(b_.data() + 4, b_.size() - 4) >> 8));
}

Frame &Frame::block(const Bytes &data, bool stored) {
  put32(b_, uint32_t(data.size()) | (stored ? 0x80000000u : 0));
  b_.insert(b_.end(), data.begin(), data.end());
  if (d_.block_checksum) put32(b_, xxh32::hash(data.data(), data.size()));
  return *this;
}

Bytes Frame::end(const Bytes &content) {
  put32(b_, 0);
  if (d_.content_checksum) put32(b_, xxh32::hash(content.data(), content.size()));
  return b_;
}

Bytes compress(const Bytes &data, const Descriptor &d, int level) {
  LZ4F_preferences_t p;
  memset(&p, 0, sizeof p);
  p.frameInfo.blockSizeID = LZ4F_blockSizeID_t(d.block_code);
  p.frameInfo.blockMode = d.independent ? LZ4F_blockIndependent : LZ4F_blockLinked;
  p.frameInfo.blockChecksumFlag = d.block_checksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  p.frameInfo.contentChecksumFlag = d.content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  p.frameInfo.contentSize = d.content_size ? data.size() : 0;
  p.compressionLevel = level;
  Bytes out(LZ4F_compressFrameBound(data.size(), &p));
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &p);
  if (LZ4F_isError(n)) throw std::runtime_error(LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

bool reference_decode(const uint8_t *f, size_t n, Bytes *out, std::string *error) {
  LZ4F_dctx *dctx;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
    throw std::runtime_error("LZ4F context");
  out->clear();
  uint8_t buf[1 << 16];
  size_t at = 0, hint = 1;
  std::string why;
  while (hint != 0) {
    size_t in = n - at, got = sizeof buf;
    hint = LZ4F_decompress(dctx, buf, &got, f + at, &in, nullptr);
    if (LZ4F_isError(hint)) {
      why = LZ4F_getErrorName(hint);
      break;
    }
    out->insert(out->end(), buf, buf + got);
    at += in;
    if (in == 0 && got == 0 && hint != 0) {
      why = "frame incomplete";
      break;
    }
  }
  LZ4F_freeDecompressionContext(dctx);
  if (why.empty() && at != n) why = "bytes after the frame";
  if (error) *error = why;
  return why.empty();
}

uint32_t reference_hash(const uint8_t *p, size_t n) {
  // The content checksum liblz4 stores at the end of a frame of these bytes.
  Descriptor d;
  const Bytes f = compress(Bytes(p, p + n), d, 1);
  const uint8_t *c = f.data() + f.size() - 4;
  return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
}

Bytes noise(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = uint8_t(x >> 24);
  }
  return b;
}

}   // namespace lz4w
