// Locating the image-info record in a loader file by its marker: the one
// search the image builder, the image reader, qvsim and the build's
// post-processing step share. Freestanding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/boot_image.h"

namespace bimg {

struct Info_records {
  unsigned count;   // records found (0: none; the loader needs exactly one)
  uint64_t first;   // offset of the first (if count > 0)
};

// The records of [f, f + min(size, limit)): every offset at which the
// marker and its NUL begin with a whole record's room behind them.
inline Info_records find_info_records(const uint8_t *f, uint64_t size, uint64_t limit = ~0ull) {
  Info_records r{0, 0};
  const uint64_t end = limit < size ? limit : size;
  const uint8_t *m = reinterpret_cast<const uint8_t *>(info_marker);
  for (uint64_t i = 0; i + info_size <= end; ++i) {
    if (f[i] != m[0]) continue;
    unsigned k = 1;
    while (k < info_marker_size && f[i + k] == m[k]) ++k;
    if (k < info_marker_size) continue;
    if (r.count++ == 0) r.first = i;
  }
  return r;
}

}   // namespace bimg
