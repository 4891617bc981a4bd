// Locating the image-info record in a loader file by its marker: the one
// search the image builder, the image reader, qvsim and the build's
// post-processing step share. Freestanding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/boot_image.h"
#include "formats/marker_search.h"

namespace bimg {

struct Info_records {
  unsigned count;   // records found (0: none; the loader needs exactly one)
  uint64_t first;   // offset of the first (if count > 0)
};

// The records of [f, f + min(size, limit)): every offset at which the
// marker and its NUL begin with a whole record's room behind them.
inline Info_records find_info_records(const uint8_t *f, uint64_t size, uint64_t limit = ~0ull) {
  const fmt::Marker_hits h = fmt::find_marker(f, size, info_marker, info_marker_size, info_size, limit);
  return Info_records{h.count, h.first};
}

}   // namespace bimg
