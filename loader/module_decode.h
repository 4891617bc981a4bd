// Compressed modules: their LZ4 frames decoded with the loader's copy
// engine (formats/lz4_frame.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/lz4_frame.h"

// Decodes the frame in [frame, frame + size) to [dst, dst + dst_size); see
// lz4::decode. The frame and the destination must not overlap.
lz4::Result decode_lz4(const uint8_t *frame, uint64_t size, uint8_t *dst, uint64_t dst_size,
                       lz4::Mode mode = lz4::Mode::Whole);

// xxHash32 (seed 0) of [p, p + n), the content checksum of a frame: with
// the pair engine's SIMD where that engine runs.
uint32_t content_hash(const uint8_t *p, size_t n);
