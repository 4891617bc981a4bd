// LZ4 frames on the host: a module compressed as the boot image stores it
// (liblz4), and decoded as the loader decodes it (formats/lz4_frame.h with
// the host's copies). Hosted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "formats/lz4_frame.h"

namespace bimg {

// Compression levels: 1 and 2 the fast encoder, 3 to 12 the
// high-compression one; the build's default.
constexpr int lz4_level_min = 1, lz4_level_max = 12, lz4_level_default = 9;

// One frame: linked blocks of 4 MiB at most, the content size and the
// content checksum, no block checksums.
std::vector<uint8_t> lz4_compress(const uint8_t *data, size_t size, int level);

// The frame in [frame, frame + size) decoded to [dst, dst + dst_size).
lz4::Result lz4_decode(const uint8_t *frame, uint64_t size, uint8_t *dst, uint64_t dst_size,
                       lz4::Mode mode = lz4::Mode::Whole);

}   // namespace bimg
