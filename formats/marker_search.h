// Finding a record by its marker in a span of bytes: the one search behind
// the image-info record and the loader's boot record. Freestanding.
#pragma once

#include <stdint.h>

namespace fmt {

struct Marker_hits {
  unsigned count;   // places found (0: none)
  uint64_t first;   // offset of the first (if count > 0)
};

// Every offset of [f, f + min(size, limit)) at which the marker_size bytes
// of marker begin with room bytes (the whole record) behind them.
inline Marker_hits find_marker(const uint8_t *f, uint64_t size, const char *marker, unsigned marker_size,
                               unsigned room, uint64_t limit = ~0ull) {
  Marker_hits r{0, 0};
  const uint64_t end = limit < size ? limit : size;
  const uint8_t *m = reinterpret_cast<const uint8_t *>(marker);
  for (uint64_t i = 0; i + room <= end; ++i) {
    if (f[i] != m[0]) continue;
    unsigned k = 1;
    while (k < marker_size && f[i + k] == m[k]) ++k;
    if (k < marker_size) continue;
    if (r.count++ == 0) r.first = i;
  }
  return r;
}

}   // namespace fmt
