// A small writer of ELF64 little-endian AArch64 files: the example's
// kernel, root pager, root task and further programs. Hosted code.
#pragma once

#include <stdint.h>

#include <vector>

namespace qvexample {

struct Elf_segment {
  uint32_t type;                 // 1 loadable, 2 dynamic, 0x10 info pages, 0x11 options records
  uint32_t flags;                // PF_X 1, PF_W 2, PF_R 4
  uint64_t paddr;                // also the virtual address
  std::vector<uint8_t> bytes;    // file contents
  uint64_t memsz;                // >= bytes.size()
  uint64_t file_offset = 0;      // 0: appended behind the previous segment, page-aligned
};

// ET_EXEC (or ET_DYN when dyn) with the segments' program headers in order.
std::vector<uint8_t> write_elf(uint64_t entry, const std::vector<Elf_segment> &segs, bool dyn = false);

} // namespace qvexample
