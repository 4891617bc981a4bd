// Test fixtures on top of the ELF writer (formats/elf_writer.h): the
// kernel's info pages and options records, and kernel images that hold
// them, so every fixture is a few lines of a table instead of a binary
// file. Hosted code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "formats/elf_writer.h"

namespace elfw {

// An AArch64 program file of exactly `size` bytes (at least 120): one
// loadable segment at paddr whose bytes, behind the ELF and program
// header, are those of `fill` (the first size - 120 of them, repeated).
std::vector<uint8_t> program_file(uint64_t paddr, size_t size, const std::vector<uint8_t> &fill);

// The same as a kernel the loader accepts: its segment (paddr on a page
// boundary) begins with a kernel info page (as much of it as fits), which
// the loader finds by its magic.
std::vector<uint8_t> kernel_file(uint64_t paddr, size_t size, const std::vector<uint8_t> &fill);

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
