// The loader's LZ4 frame decoder against liblz4: a frame liblz4 decodes
// whole must decode to the same bytes; one it refuses must be refused.
// Either way nothing is read outside the frame or written outside the
// destination: both lie flush against the end of a RAM bank, and the bytes
// before the destination must stay as they were.
//
// One difference is the decoder's on purpose: liblz4 takes a match of
// offset 0, which the format does not allow (it copies bytes it has just
// written over themselves); the decoder refuses it.
//
// Input: one byte of settings, then the frame. Settings bit 0 sets the
// descriptor's checksum byte right and bit 1 every block checksum and the
// content checksum (from liblz4's decoding without checksums), so that the
// mutations reach the blocks instead of stopping at a checksum; bit 2 also
// decodes a prefix of the frame (its first bytes, as the loader reads a
// compressed program's headers before placing it).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <lz4frame.h>

#include "formats/xxhash32.h"
#include "port/port.h"
#include "tests/fuzz/harness.h"

#include "loader/module_decode.h"

namespace {

constexpr uint64_t frame_bank = 0x80000000, dst_bank = 0xa0000000;
constexpr size_t max_output = 16u << 20;
constexpr uint8_t before_byte = 0xc3;
constexpr size_t before = 4096;

using Bytes = std::vector<uint8_t>;

[[noreturn]] void finding(const char *why) {
  std::fprintf(stderr, "\n==== lz4 frame: %s\n", why);
  std::abort();
}

// liblz4's decoding of one whole frame; false if it refuses it, is not
// done at the end of the bytes, or leaves bytes behind.
bool reference(const Bytes &f, bool checksums, Bytes *out) {
  LZ4F_dctx *dctx;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) std::abort();
  LZ4F_decompressOptions_t opt;
  memset(&opt, 0, sizeof opt);
  opt.skipChecksums = !checksums;
  out->clear();
  static uint8_t buf[1 << 16];
  size_t at = 0, hint = 1;
  bool ok = true;
  while (hint != 0 && ok) {
    size_t in = f.size() - at, got = sizeof buf;
    hint = LZ4F_decompress(dctx, buf, &got, f.data() + at, &in, &opt);
    if (LZ4F_isError(hint) || (in == 0 && got == 0) || out->size() + got > max_output)
      ok = false;
    else
      out->insert(out->end(), buf, buf + got), at += in;
  }
  LZ4F_freeDecompressionContext(dctx);
  return ok && at == f.size();
}

uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The descriptor's length from FLG, or 0 if the bytes are too short.
size_t descriptor_size(const Bytes &f) {
  if (f.size() < 7) return 0;
  const size_t n = 7 + ((f[4] & 0x08) ? 8 : 0) + ((f[4] & 0x01) ? 4 : 0);
  return f.size() >= n ? n : 0;
}

void fix_header_checksum(Bytes &f) {
  const size_t n = descriptor_size(f);
  if (n) f[n - 1] = uint8_t(xxh32::hash(f.data() + 4, n - 5) >> 8);
}

// Sets every block checksum and the content checksum to those of the
// bytes: walks the blocks by their sizes as far as they lie inside.
void fix_checksums(Bytes &f, const Bytes &content) {
  size_t at = descriptor_size(f);
  if (!at) return;
  const bool block_sums = f[4] & 0x10, content_sum = f[4] & 0x04;
  while (f.size() - at >= 4) {
    const uint32_t head = rd32(&f[at]);
    at += 4;
    if (head == 0) {
      if (content_sum && f.size() - at >= 4) wr32(&f[at], xxh32::hash(content.data(), content.size()));
      return;
    }
    const size_t n = head & 0x7fffffffu;
    if (f.size() - at < n) return;
    if (block_sums && f.size() - at - n >= 4) wr32(&f[at + n], xxh32::hash(&f[at], n));
    at += n + (block_sums ? 4 : 0);
    if (at > f.size()) return;
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t settings = data[0];
  Bytes frame(data + 1, data + size);
  if (settings & 1) fix_header_checksum(frame);
  Bytes content;
  if ((settings & 2) && reference(frame, false, &content)) fix_checksums(frame, content);
  const bool accepted = reference(frame, true, &content);
  if (!accepted && content.size() >= max_output) return 0;   // too large to compare

  // What the record would give as the module's size: liblz4's when it
  // takes the frame, else the content size the frame gives (if it is
  // small) or what liblz4 decoded before it stopped.
  size_t dst_size = content.size();
  if (!accepted && descriptor_size(frame) >= 15 && (frame[4] & 0x08)) {
    const uint64_t cs = uint64_t(rd32(&frame[6])) | uint64_t(rd32(&frame[10])) << 32;
    if (cs < max_output) dst_size = size_t(cs);
  }

  fuzz::fresh_machine();
  const uint64_t f_at = fuzz::place_at_end(frame_bank, frame.size(), frame.data(), frame.size());
  Bytes pattern(before + dst_size, before_byte);
  const uint64_t d_at = fuzz::place_at_end(dst_bank, pattern.size(), pattern.data(), pattern.size()) + before;
  uint8_t *dst = port::phys_bytes(d_at);
  const uint8_t *f = port::phys_bytes(f_at);

  const lz4::Result r = decode_lz4(f, frame.size(), dst, dst_size);
  for (size_t i = 0; i < before; ++i)
    if ((dst - before)[i] != before_byte) finding("written before the destination");
  if (r.decoded > dst_size) finding("decoded more than the destination holds");
  if (accepted && r && r.fault != lz4::Fault::Offset_zero) {
    std::fprintf(stderr, "refused at %llu: %s\n", (unsigned long long)r.at, lz4::fault_text(r.fault));
    finding("refuses a frame liblz4 decodes");
  }
  if (accepted && r) return 0;
  if (!accepted && !r) finding("decodes a frame liblz4 refuses");
  if (accepted && !content.empty() && memcmp(dst, content.data(), content.size()) != 0)
    finding("decodes other bytes than liblz4");

  if (settings & 4) {
    const size_t limit = dst_size < 4096 ? dst_size : 4096;
    const lz4::Result p = decode_lz4(f, frame.size(), dst, limit, lz4::Mode::Prefix);
    if (p.decoded > limit) finding("a prefix decoded more than asked");
    if (accepted && (p || p.decoded != limit || (limit && memcmp(dst, content.data(), limit) != 0)))
      finding("a prefix differs from liblz4's bytes");
  }
  return 0;
}
