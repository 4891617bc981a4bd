/*
 * Builds an ELF file in one growing buffer: the file header and program header table come first,
 * sized from the segment count, and segment contents follow on page boundaries as the loop reaches
 * them.
 */
#include "tools/qvexample/elf_file.h"

#include <string.h>

#include "formats/le.h"

namespace qvexample {

std::vector<uint8_t> write_elf(uint64_t entry, const std::vector<Elf_segment> &segs, bool dyn) {
  constexpr unsigned ehsize = 64, phentsize = 56;
  std::vector<uint8_t> f(ehsize + phentsize * segs.size(), 0);
  uint8_t *e = f.data();
  memcpy(e, "\177ELF", 4);
  e[4] = 2;   // ELFCLASS64
  e[5] = 1;   // little-endian
  e[6] = 1;   // EV_CURRENT
  fmt::wr16(e + 0x10, dyn ? 3 : 2);
  fmt::wr16(e + 0x12, 183);   // EM_AARCH64
  fmt::wr32(e + 0x14, 1);
  fmt::wr64(e + 0x18, entry);
  fmt::wr64(e + 0x20, ehsize);
  fmt::wr16(e + 0x34, ehsize);
  fmt::wr16(e + 0x36, phentsize);
  fmt::wr16(e + 0x38, uint16_t(segs.size()));
  fmt::wr16(e + 0x3a, 64);
  for (size_t i = 0; i < segs.size(); ++i) {
    const Elf_segment &s = segs[i];
    uint64_t off = s.file_offset;
    // With two segments the headers end at 176, so the first contents go to 0x1000. A segment with
    // a given offset only gets its header; its bytes are not copied.
    if (!off && !s.bytes.empty()) {
      off = (f.size() + 0xfff) & ~0xfffull;
      f.resize(off + s.bytes.size(), 0);
      memcpy(&f[off], s.bytes.data(), s.bytes.size());
    }
    // Taken after the resize, which may move the buffer.
    uint8_t *p = &f[ehsize + phentsize * i];
    fmt::wr32(p + 0, s.type);
    fmt::wr32(p + 4, s.flags);
    fmt::wr64(p + 8, off);
    fmt::wr64(p + 16, s.paddr);
    fmt::wr64(p + 24, s.paddr);
    fmt::wr64(p + 32, s.bytes.size());
    fmt::wr64(p + 40, s.memsz);
    fmt::wr64(p + 48, s.type == 1 ? 0x1000 : 8);
  }
  return f;
}

} // namespace qvexample
