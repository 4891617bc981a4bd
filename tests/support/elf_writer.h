// A small writer of ELF64 files for tests: kernels, root pagers and root
// tasks with exactly the program headers a case needs, so every fixture is
// a few lines of a table instead of a binary file. Hosted code.
//
//   elfw::Elf e;
//   e.entry = 0x80400000;
//   e.load(0x80400000, elfw::bytes(0x100, 0xaa), 0x2000);   // zero-filled tail
//   e.dynamic();                                            // makes it relocatable
//   std::vector<uint8_t> file = e.build();
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace elfw {

constexpr uint32_t pt_null = 0, pt_load = 1, pt_dynamic = 2, pt_kip = 0x10, pt_kernel_options = 0x11;
constexpr uint32_t pf_x = 1, pf_w = 2, pf_r = 4;
constexpr uint16_t em_aarch64 = 183;
constexpr unsigned ehdr_size = 64, phdr_size = 56;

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
  uint8_t elf_class = 2;        // ELFCLASS64
  uint8_t data_encoding = 1;    // little-endian
  uint16_t machine = em_aarch64;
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
  Segment &load(uint64_t paddr, std::vector<uint8_t> data, uint64_t memsz = 0,
                uint32_t flags = pf_r | pf_x, uint64_t align = 0x1000);
  // A program header without file bytes (dynamic, info pages, options
  // records, or any other type).
  Segment &header(uint32_t type, uint64_t paddr = 0, uint64_t memsz = 0);
  Segment &dynamic() { return header(pt_dynamic, 0, 0x10); }

  // The file: ELF header, the program headers right behind it, then the
  // segments' bytes in order, each on an 8-byte boundary.
  std::vector<uint8_t> build() const;
};

std::vector<uint8_t> bytes(size_t n, uint8_t value);
// An AArch64 program file of exactly `size` bytes (at least 120): one
// loadable segment at paddr whose bytes, behind the ELF and program
// header, are those of `fill` (the first size - 120 of them, repeated).
std::vector<uint8_t> program_file(uint64_t paddr, size_t size, const std::vector<uint8_t> &fill);

// n bytes counting up from first (wrapping at 256): copies are easy to check.
std::vector<uint8_t> counting(size_t n, uint8_t first = 1);

// ---- the kernel's own records ----------------------------------------------------------

// One 4096-byte kernel info page as the kernel image holds it.
struct Kip_page {
  uint8_t node = 0;
  uint32_t version = 0x87034444;
  uint32_t md_area = 0x300;     // offset of the descriptor area
  uint32_t md_slots = 64;
  uint8_t string_area = 0x70;   // in units of 16 bytes
  // NUL-terminated strings from the string area; an empty string follows.
  std::vector<std::string> strings = {"Orvane test kernel"};
  bool magic = true;
};
std::vector<uint8_t> kip_page(const Kip_page &p);

// One 192-byte kernel options record.
struct Options_record {
  uint32_t node = 0;
  uint32_t magic = 0x51764b43;
  uint32_t version = 4;
};
std::vector<uint8_t> options_record(const Options_record &r);

// A kernel image: one loadable segment at base holding `pages` info pages
// (4096 bytes apart, from base + kip_offset) and `records` options records
// (192 bytes apart, from base + options_offset), with the type 0x10 and 0x11
// headers over them when asked for.
struct Kernel {
  uint64_t base = 0x80400000;
  uint64_t entry = 0x80400000;
  uint64_t size = 0x10000;   // the loadable segment's file and memory size
  uint64_t kip_offset = 0x1000;
  std::vector<Kip_page> pages = {Kip_page{}};
  bool kip_header = true;
  uint64_t options_offset = 0x3000;
  std::vector<Options_record> records = {Options_record{}};
  bool options_header = true;
  bool dynamic = false;

  Elf elf() const;
  std::vector<uint8_t> build() const { return elf().build(); }
};

} // namespace elfw
