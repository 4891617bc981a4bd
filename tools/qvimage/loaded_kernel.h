// The kernel as the loader holds it once loaded: its loadable segments,
// and the ranges its regions list keeps them in, for the checks that ask
// what the loader will find there. Hosted code.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "elf_programs.h"
#include "formats/kip.h"

namespace qvimage {

namespace loaded {
constexpr uint64_t page = kip::page_size;
inline uint64_t round_down_page(uint64_t a) { return a & ~(page - 1); }
inline uint64_t round_up_page(uint64_t a) { return a > ~(page - 1) ? ~0ull : (a + page - 1) & ~(page - 1); }
}   // namespace loaded

// The kernel in the loader's memory: its loadable segments, and the ranges
// the loader's regions list holds them in (segments whose pages touch are
// merged, gap and all). Addresses as linked: a kernel the loader moves
// moves by a multiple of 2 MiB, which changes no answer here.
struct Loaded_kernel {
  const Elf_program &elf;
  const uint8_t *file;
  struct Range {
    uint64_t begin, last;
  };
  std::vector<Range> ranges;

  Loaded_kernel(const Elf_program &e, const uint8_t *f) : elf(e), file(f) {
    std::vector<Range> segs;
    for (const Elf_segment &s : e.loads) segs.push_back({s.paddr, s.paddr + s.memsz - 1});
    std::sort(segs.begin(), segs.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
    for (const Range &r : segs)
      if (!ranges.empty() && loaded::round_down_page(r.begin) <= loaded::round_up_page(ranges.back().last))
        ranges.back().last = std::max(ranges.back().last, r.last);
      else
        ranges.push_back(r);
  }

  // [a, a + n) inside one range: the loader's "inside the loaded kernel".
  bool holds(uint64_t a, uint64_t n) const {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const Range &r) { return a >= r.begin && a <= r.last && n - 1 <= r.last - a; });
  }

  // The byte at a once loaded: the last segment over it decides (file byte
  // or zero fill); -1 where no segment puts one (RAM as it was).
  int byte_at(uint64_t a) const {
    int v = -1;
    for (const Elf_segment &s : elf.loads)
      if (a >= s.paddr && a - s.paddr < s.memsz)
        v = a - s.paddr < s.filesz ? file[s.offset + (a - s.paddr)] : 0;
    return v;
  }
};

}   // namespace qvimage
