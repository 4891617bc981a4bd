// What qvimage needs to know of a kernel, root pager or root task before
// the board does: is it an AArch64 ELF64 little-endian executable, where
// do its loadable segments go, can the loader move it. Reads the file
// header and the program headers only, every offset checked against the
// file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qvimage {

struct Elf_segment {
  uint64_t paddr = 0, memsz = 0;   // the loader places segments by p_paddr
  uint64_t offset = 0, filesz = 0; // its bytes in the file (checked against the file)
};

struct Elf_program {
  uint64_t entry = 0;              // e_entry, where the loader jumps (moved with the program)
  bool dynamic = false;            // a PT_DYNAMIC segment: the loader may move it
  std::vector<Elf_segment> loads;  // PT_LOAD with p_memsz != 0, in header order
  bool has_kip = false;            // a program header of type 0x10: the kernel info pages
  Elf_segment kip;                 // the first such header
};

// Empty and *out filled for an acceptable file; otherwise what is wrong,
// in the loader's words where it has some ("no ELF executable", "wrong ELF
// architecture: ...").
std::string read_elf_program(const uint8_t *file, size_t size, Elf_program *out);

} // namespace qvimage
