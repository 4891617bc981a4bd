// The few ELF64 fields the test kernel reads from the module files it got.
#pragma once

#include <stdint.h>

#include "formats/le.h"

namespace tk {
namespace elf {

constexpr unsigned off_entry = 0x18, off_phoff = 0x20, off_phentsize = 0x36, off_phnum = 0x38;
constexpr unsigned ph_type = 0x00, ph_flags = 0x04, ph_offset = 0x08, ph_paddr = 0x18;
constexpr unsigned ph_filesz = 0x20, ph_memsz = 0x28;
constexpr uint32_t pt_load = 1;
constexpr uint32_t pf_w = 2;

struct Segment { uint32_t type, flags; uint64_t offset, paddr, filesz, memsz; };

// A file is usable if it is a little-endian ELF64 for AArch64 whose
// program headers lie inside its size bytes.
bool valid(const uint8_t *file, uint64_t size);
inline uint64_t entry(const uint8_t *f) { return fmt::rd64(f + off_entry); }
inline unsigned phnum(const uint8_t *f) { return fmt::rd16(f + off_phnum); }
Segment segment(const uint8_t *f, unsigned i);

} // namespace elf
} // namespace tk
