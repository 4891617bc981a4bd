// ELF64 files as the loader, the tools and the test kernel read them: the
// file header, the program headers and our two program-header tags (the
// kernel's info pages and its options records). Freestanding and
// bounds-checked: a byte span in, the fields or the fault out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/elf_tags.h"
#include "formats/le.h"

namespace elf {

// ---- file header (64 bytes) ----
constexpr unsigned ehdr_size = 64;
constexpr unsigned off_class = 4;           // u8, ident
constexpr unsigned off_data = 5;            // u8, ident: byte order
constexpr unsigned off_ident_version = 6;   // u8, ident
constexpr unsigned off_type = 16;           // u16
constexpr unsigned off_machine = 18;        // u16
constexpr unsigned off_version = 20;        // u32
constexpr unsigned off_entry = 24;          // u64
constexpr unsigned off_phoff = 32;          // u64
constexpr unsigned off_shoff = 40;          // u64
constexpr unsigned off_ehsize = 52;         // u16
constexpr unsigned off_phentsize = 54;      // u16
constexpr unsigned off_phnum = 56;          // u16
constexpr unsigned off_shentsize = 58;      // u16
// The part of the header up to the machine: enough to tell a file of
// another architecture from a truncated one.
constexpr unsigned ident_and_machine_size = 20;
constexpr uint8_t class_64 = 2;
constexpr uint8_t data_lsb = 1;
constexpr uint8_t version_current = 1;
constexpr uint16_t type_exec = 2, type_dyn = 3;
constexpr uint16_t machine_aarch64 = 183;

// ---- program header (56 bytes) ----
constexpr unsigned phdr_size = 56;
constexpr unsigned ph_off_type = 0;      // u32
constexpr unsigned ph_off_flags = 4;     // u32
constexpr unsigned ph_off_offset = 8;    // u64
constexpr unsigned ph_off_vaddr = 16;    // u64
constexpr unsigned ph_off_paddr = 24;    // u64
constexpr unsigned ph_off_filesz = 32;   // u64
constexpr unsigned ph_off_memsz = 40;    // u64
constexpr unsigned ph_off_align = 48;    // u64
constexpr uint32_t pt_null = 0, pt_load = 1, pt_dynamic = 2;
// Our two tags: the kernel image's info pages and its options records.
constexpr uint32_t pt_kip = QV_ELF_PT_KIP, pt_kernel_options = QV_ELF_PT_KERNEL_OPTIONS;
constexpr uint32_t pf_x = 1, pf_w = 2, pf_r = 4;

enum class Fault : uint8_t {
  None,
  Not_elf,
  Wrong_architecture,
  Header_outside,
  Entries_too_small,
  Headers_outside,
  Segment_outside,
  Filesz_exceeds_memsz,
  Segment_wraps,
};

// The loader's words for a fault (its messages quote them).
inline const char *fault_text(Fault f) {
  switch (f) {
  case Fault::None: return "";
  case Fault::Not_elf: return "no ELF executable";
  case Fault::Wrong_architecture: return "wrong ELF architecture";
  case Fault::Header_outside: return "ELF header lies outside the file";
  case Fault::Entries_too_small: return "program header entries are too small";
  case Fault::Headers_outside: return "program headers lie outside the file";
  case Fault::Segment_outside: return "segment file bytes lie outside the file";
  case Fault::Filesz_exceeds_memsz: return "segment file size exceeds its memory size";
  case Fault::Segment_wraps: return "segment range wraps past the end of memory";
  }
  return "";
}

struct Header {
  uint64_t entry;
  uint64_t phoff;
  uint16_t phentsize;
  uint16_t phnum;
};

struct Program_header {
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

inline bool is_aarch64_le64(const uint8_t *f) {
  return f[off_class] == class_64 && f[off_data] == data_lsb && fmt::rd16(f + off_machine) == machine_aarch64;
}

// Reads and checks the file header of [f, f + size): a little-endian
// ELF64 file for AArch64 whose program header table lies inside it (no
// table at all is fine). Fills *out unless it answers a fault.
inline Fault read_header(const uint8_t *f, uint64_t size, Header *out) {
  if (size < 4 || f[0] != 0x7f || f[1] != 'E' || f[2] != 'L' || f[3] != 'F') return Fault::Not_elf;
  if (size < ehdr_size) {
    // Class and machine are still worth a look: a short 32-bit file is a
    // wrong architecture rather than a truncated one.
    if (size >= ident_and_machine_size && !is_aarch64_le64(f)) return Fault::Wrong_architecture;
    return Fault::Header_outside;
  }
  if (!is_aarch64_le64(f)) return Fault::Wrong_architecture;
  Header h;
  h.entry = fmt::rd64(f + off_entry);
  h.phoff = fmt::rd64(f + off_phoff);
  h.phentsize = fmt::rd16(f + off_phentsize);
  h.phnum = fmt::rd16(f + off_phnum);
  if (h.phnum != 0) {
    if (h.phentsize < phdr_size) return Fault::Entries_too_small;
    // phnum and phentsize are 16 bits each: the table size cannot overflow.
    if (h.phoff > size || (uint64_t(h.phnum) - 1) * h.phentsize + phdr_size > size - h.phoff)
      return Fault::Headers_outside;
  }
  *out = h;
  return Fault::None;
}

// Program header i (below phnum) of a file read_header accepted.
inline Program_header program_header(const uint8_t *f, const Header &h, unsigned i) {
  const uint8_t *p = f + h.phoff + uint64_t(i) * h.phentsize;
  return Program_header{fmt::rd32(p + ph_off_type),   fmt::rd32(p + ph_off_flags),
                        fmt::rd64(p + ph_off_offset), fmt::rd64(p + ph_off_vaddr),
                        fmt::rd64(p + ph_off_paddr),  fmt::rd64(p + ph_off_filesz),
                        fmt::rd64(p + ph_off_memsz),  fmt::rd64(p + ph_off_align)};
}

// The checks on one program header of a file of size bytes: its file bytes
// lie inside the file; a loadable segment that takes memory holds no more
// file bytes than memory and does not wrap past the end of memory.
inline Fault check_segment(const Program_header &p, uint64_t size) {
  if (p.filesz != 0 && (p.offset > size || p.filesz > size - p.offset)) return Fault::Segment_outside;
  if (p.type == pt_load && p.memsz != 0) {
    if (p.filesz > p.memsz) return Fault::Filesz_exceeds_memsz;
    if (p.paddr + (p.memsz - 1) < p.paddr) return Fault::Segment_wraps;
  }
  return Fault::None;
}

}   // namespace elf
