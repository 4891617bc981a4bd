/*
 * Checks a module file's ELF header and decodes single program headers; segment has no bounds
 * checks of its own, so valid must have accepted the file and i must be below phnum.
 */
#include "elf.h"

namespace tk {
namespace elf {

bool valid(const uint8_t *f, uint64_t size)
{
  if (size < 64 || f[0] != 0x7f || f[1] != 'E' || f[2] != 'L' || f[3] != 'F') return false;
  if (f[4] != 2 || f[5] != 1 || fmt::rd16(f + 0x12) != 183) return false;
  uint64_t phoff = fmt::rd64(f + off_phoff);
  uint64_t phentsize = fmt::rd16(f + off_phentsize);
  uint64_t n = phnum(f);
  // Testing phoff first keeps size - phoff from wrapping, and the product of two 16-bit values
  // cannot overflow 64 bits.
  return phentsize >= 56 && phoff <= size && n * phentsize <= size - phoff;
}

Segment segment(const uint8_t *f, unsigned i)
{
  const uint8_t *p = f + fmt::rd64(f + off_phoff) + uint64_t(i) * fmt::rd16(f + off_phentsize);
  return Segment{fmt::rd32(p + ph_type), fmt::rd32(p + ph_flags), fmt::rd64(p + ph_offset),
                 fmt::rd64(p + ph_paddr), fmt::rd64(p + ph_filesz), fmt::rd64(p + ph_memsz)};
}

} // namespace elf
} // namespace tk
