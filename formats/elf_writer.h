// The one writer of ELF64 files (hosted): the tests' kernels, root pagers
// and root tasks with exactly the program headers a case needs, and the
// example system's programs. Field offsets and tags from formats/elf.h.
//
//   elfw::Elf e;
//   e.entry = 0x80400000;
//   e.load(0x80400000, elfw::bytes(0x100, 0xaa), 0x2000);   // zero-filled tail
//   e.dynamic();                                            // makes it relocatable
//   std::vector<uint8_t> file = e.build();
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "formats/elf.h"

namespace elfw {

using elf::ehdr_size;
using elf::machine_aarch64;
using elf::pf_r;
using elf::pf_w;
using elf::pf_x;
using elf::phdr_size;
using elf::pt_dynamic;
using elf::pt_kernel_options;
using elf::pt_kip;
using elf::pt_load;
using elf::pt_null;
constexpr uint16_t em_aarch64 = elf::machine_aarch64;

struct Segment {
  uint32_t type = pt_load;
  uint32_t flags = pf_r | pf_x;
  uint64_t paddr = 0;
  uint64_t vaddr = 0;
  uint64_t memsz = 0;
  uint64_t align = 0x1000;
  std::vector<uint8_t> data;   // the file bytes; p_filesz = data.size()
  // Raw overrides for hostile or broken files: written instead of what the
  // writer computed.
  bool set_offset = false;
  uint64_t offset = 0;
  bool set_filesz = false;
  uint64_t filesz = 0;
};

struct Elf {
  uint64_t entry = 0;
  uint16_t type = elf::type_exec;
  uint8_t elf_class = elf::class_64;
  uint8_t data_encoding = elf::data_lsb;
  uint16_t machine = elf::machine_aarch64;
  uint16_t shentsize = 0;   // no section headers either way
  // Where each segment's file bytes start: the next multiple of this.
  uint64_t data_align = 8;
  std::vector<Segment> segments;
  // Raw header overrides (0 / false: computed).
  bool set_phoff = false;
  uint64_t phoff = 0;
  bool set_phentsize = false;
  uint16_t phentsize = phdr_size;
  bool set_phnum = false;
  uint16_t phnum = 0;

  // A loadable segment at paddr (vaddr the same) with the given file bytes
  // and memsz (at least the bytes' size when 0).
  Segment &load(uint64_t paddr, std::vector<uint8_t> data, uint64_t memsz = 0, uint32_t flags = pf_r | pf_x,
                uint64_t align = 0x1000);
  // A program header without file bytes (dynamic, info pages, options
  // records, or any other type).
  Segment &header(uint32_t type, uint64_t paddr = 0, uint64_t memsz = 0);
  Segment &dynamic() { return header(pt_dynamic, 0, 0x10); }

  // The file: ELF header, the program headers right behind it, then the
  // bytes of the segments that have any, in order, each on a data_align
  // boundary.
  std::vector<uint8_t> build() const;
};

std::vector<uint8_t> bytes(size_t n, uint8_t value);
// n bytes counting up from first (wrapping at 256): copies are easy to check.
std::vector<uint8_t> counting(size_t n, uint8_t first = 1);

}   // namespace elfw
