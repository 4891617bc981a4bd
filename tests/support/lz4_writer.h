// LZ4 frames for the tests, made to order: blocks written sequence by
// sequence (any offset, any length, the end rules kept or broken), frames
// with any descriptor, and liblz4 as the reference that compresses and
// decodes them. Hosted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace lz4w {

using Bytes = std::vector<uint8_t>;

// One compressed block, sequence by sequence.
class Block {
public:
  // Literals, then a match of length match (4 or more) at offset.
  Block &seq(const Bytes &literals, unsigned offset, size_t match);
  // The last sequence: literals only.
  Block &last(const Bytes &literals);
  const Bytes &bytes() const { return b_; }

private:
  void length(size_t extra);
  Bytes b_;
};

struct Descriptor {
  unsigned block_code = 4;   // 4: 64 KiB .. 7: 4 MiB
  bool independent = false;
  bool block_checksum = false;
  bool content_checksum = true;
  bool content_size = false;
  uint64_t content_size_value = 0;
  bool dict_id = false;
};

// A frame, piece by piece.
class Frame {
public:
  explicit Frame(const Descriptor &d);
  Frame &block(const Bytes &data, bool stored = false);   // its checksum if the descriptor says so
  // The end mark and, if the descriptor says so, the content checksum of
  // content; the frame's bytes.
  Bytes end(const Bytes &content);
  // The bytes so far (a frame cut short).
  const Bytes &bytes() const { return b_; }

private:
  Descriptor d_;
  Bytes b_;
};

// liblz4's frame compression with these settings.
Bytes compress(const Bytes &data, const Descriptor &d, int level);

// liblz4's decoding: true if [f, f + n) is one whole frame, its bytes into
// *out; else false with liblz4's error (or what was left) in *error.
bool reference_decode(const uint8_t *f, size_t n, Bytes *out, std::string *error = nullptr);
inline bool reference_decode(const Bytes &f, Bytes *out, std::string *error = nullptr) {
  return reference_decode(f.data(), f.size(), out, error);
}

// xxHash32 (seed 0) as liblz4 computes it: the content checksum of a
// frame it makes of these bytes. (The frames above use formats/xxhash32.h,
// which the reference decoder then checks.)
uint32_t reference_hash(const uint8_t *p, size_t n);

// Bytes that do not compress (a fixed pseudo-random sequence).
Bytes noise(size_t n, uint32_t seed = 1);

}   // namespace lz4w
