// What the loader takes from a boot image, in one table: the loader
// enforces each limit where it stands, and the tools refuse an image that
// goes past one and say which. Freestanding.
#pragma once

#include <stdint.h>

namespace bimg {

struct Limits {
  // Module records the loader places: it sorts them by address in a fixed
  // table of this many entries ("too much modules for module sorter").
  unsigned modules;
  // Entries of the module information block, the image's modules and the
  // loader's own together: the kernel side reads no more, and the loader
  // stops the boot beyond them ("mbi->mods_count <= 128").
  unsigned mbi_entries;
  // Entries the loader may add of its own, each only where the firmware or
  // the entry gives it: ".fdt" with a device tree, ".tcg_log" with a TPM.
  unsigned internal_entries;
  // Bytes of one module: the record's size field is 32 bits.
  uint64_t module_size;
  // Bytes of a compressed kernel, root pager or root task that the loader
  // decodes before it places the modules, to read the program headers
  // there: the ELF header and its program header table must lie in them.
  unsigned compressed_program_head;
};

constexpr Limits limits = {256, 128, 2, 0xffffffffull, 4096};

}   // namespace bimg
