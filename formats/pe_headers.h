// PE32+ headers and section table: field offsets and a freestanding,
// bounds-checked reader (a byte span in, the fields or the fault out) that
// the image builder, qvsim and the build's post-processing step share. The
// reader checks structure only; what a reader accepts beyond that (the
// machine, the alignments, the sizes) is its own decision.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/le.h"

namespace pe {

constexpr unsigned dos_header_size = 0x40;
constexpr unsigned dos_off_lfanew = 0x3c;   // u32, file offset of "PE\0\0"
constexpr unsigned signature_size = 4;
constexpr unsigned coff_size = 20;           // after the 4-byte signature
constexpr unsigned coff_off_machine = 0;     // u16
constexpr unsigned coff_off_nsections = 2;   // u16
constexpr unsigned coff_off_opt_size = 16;   // u16, SizeOfOptionalHeader
constexpr unsigned coff_off_characteristics = 18;   // u16
constexpr uint16_t file_relocs_stripped = 0x0001;   // Characteristics: loadable only at ImageBase
constexpr uint16_t machine_arm64 = 0xaa64;
constexpr uint16_t opt_magic_pe32plus = 0x20b;
constexpr unsigned opt_off_magic = 0;              // u16
constexpr unsigned opt_off_size_of_code = 4;       // u32
constexpr unsigned opt_off_size_of_idata = 8;      // u32, SizeOfInitializedData
constexpr unsigned opt_off_entry = 16;             // u32, AddressOfEntryPoint
constexpr unsigned opt_off_image_base = 24;        // u64
constexpr unsigned opt_off_section_align = 32;     // u32
constexpr unsigned opt_off_file_align = 36;        // u32
constexpr unsigned opt_off_size_of_image = 56;     // u32
constexpr unsigned opt_off_size_of_headers = 60;   // u32
constexpr unsigned opt_off_checksum = 64;          // u32
constexpr unsigned opt_off_subsystem = 68;         // u16
constexpr uint16_t subsystem_efi_application = 10;
constexpr unsigned opt_off_num_dirs = 108;         // u32, NumberOfRvaAndSizes
constexpr unsigned opt_off_dirs = 112;             // 8 bytes per data directory
constexpr unsigned dir_resources = 2;
constexpr unsigned dir_certificates = 4;           // file offset + size, not an RVA
constexpr unsigned dir_base_relocations = 5;
constexpr unsigned section_header_size = 40;
constexpr unsigned section_name_size = 8;
constexpr unsigned sec_off_vsize = 8;       // u32, VirtualSize
constexpr unsigned sec_off_rva = 12;        // u32, VirtualAddress
constexpr unsigned sec_off_raw_size = 16;   // u32, SizeOfRawData
constexpr unsigned sec_off_raw_ptr = 20;    // u32, PointerToRawData
constexpr unsigned sec_off_flags = 36;      // u32, Characteristics
constexpr uint32_t scn_code = 0x20, scn_idata = 0x40, scn_exec = 0x20000000, scn_read = 0x40000000,
                   scn_write = 0x80000000;

inline bool fits(uint64_t size, uint64_t off, uint64_t len) { return off <= size && len <= size - off; }

enum class Fault : uint8_t {
  None,
  Dos_header_outside,   // fewer than 0x40 bytes
  No_mz,                // offset 0 is not "MZ"
  Coff_outside,         // signature and COFF header (at e_lfanew) run past the file
  No_signature,         // e_lfanew does not point at "PE\0\0"
};

// DOS header, signature and COFF header.
struct Headers {
  uint32_t pe_off;     // the signature (e_lfanew)
  uint64_t coff_off;   // the COFF header
  uint64_t opt_off;    // the optional header
  uint16_t machine;
  uint16_t nsections;
  uint16_t opt_size;
  uint64_t table_off;   // the section table (behind the optional header)
};

inline Fault read_headers(const uint8_t *f, uint64_t size, Headers *out) {
  if (size < dos_header_size) return Fault::Dos_header_outside;
  if (f[0] != 'M' || f[1] != 'Z') return Fault::No_mz;
  Headers h;
  h.pe_off = fmt::rd32(f + dos_off_lfanew);
  if (!fits(size, h.pe_off, signature_size + coff_size)) {
    out->pe_off = h.pe_off;
    return Fault::Coff_outside;
  }
  const uint8_t *s = f + h.pe_off;
  if (s[0] != 'P' || s[1] != 'E' || s[2] != 0 || s[3] != 0) {
    out->pe_off = h.pe_off;
    return Fault::No_signature;
  }
  h.coff_off = h.pe_off + signature_size;
  h.machine = fmt::rd16(f + h.coff_off + coff_off_machine);
  h.nsections = fmt::rd16(f + h.coff_off + coff_off_nsections);
  h.opt_size = fmt::rd16(f + h.coff_off + coff_off_opt_size);
  h.opt_off = h.coff_off + coff_size;
  h.table_off = h.opt_off + h.opt_size;
  *out = h;
  return Fault::None;
}

// Whether the optional header lies inside the file.
inline bool optional_header_fits(const Headers &h, uint64_t size) {
  return fits(size, h.opt_off, h.opt_size);
}
// Whether the whole section table lies inside the file.
inline bool section_table_fits(const Headers &h, uint64_t size) {
  return fits(size, h.table_off, uint64_t(h.nsections) * section_header_size);
}

// The optional header's fields, of a file whose optional header fits and is
// at least 64 bytes long (the data directories are read where they are used).
struct Optional_header {
  uint16_t magic;
  uint32_t entry;
  uint64_t image_base;
  uint32_t section_align, file_align, size_of_image, size_of_headers;
};

inline Optional_header optional_header(const uint8_t *f, const Headers &h) {
  const uint8_t *o = f + h.opt_off;
  return Optional_header{fmt::rd16(o + opt_off_magic),          fmt::rd32(o + opt_off_entry),
                         fmt::rd64(o + opt_off_image_base),     fmt::rd32(o + opt_off_section_align),
                         fmt::rd32(o + opt_off_file_align),     fmt::rd32(o + opt_off_size_of_image),
                         fmt::rd32(o + opt_off_size_of_headers)};
}

// The image's extent as its loaded headers give it: SizeOfImage, found
// through e_lfanew in the first avail bytes at base (the firmware loads the
// headers with the image); 0 if the field lies outside them. The loader
// reads its own end this way, and qvsim hands the host twin the same.
inline uint32_t loaded_size_of_image(const uint8_t *base, uint64_t avail) {
  if (avail < dos_header_size) return 0;
  const uint64_t at = uint64_t(fmt::rd32(base + dos_off_lfanew)) + signature_size + coff_size + opt_off_size_of_image;
  return fits(avail, at, 4) ? fmt::rd32(base + at) : 0;
}

struct Section_header {
  char name[section_name_size + 1];   // NUL-terminated
  uint64_t header_off;                // file offset of the section header
  uint32_t vsize, rva, raw_size, raw_ptr, flags;
};

// Section header i (below nsections) of a file whose section table fits.
inline Section_header section_header(const uint8_t *f, const Headers &h, unsigned i) {
  Section_header s;
  s.header_off = h.table_off + uint64_t(i) * section_header_size;
  const uint8_t *p = f + s.header_off;
  unsigned n = 0;
  for (; n < section_name_size && p[n]; ++n) s.name[n] = char(p[n]);
  s.name[n] = 0;
  s.vsize = fmt::rd32(p + sec_off_vsize);
  s.rva = fmt::rd32(p + sec_off_rva);
  s.raw_size = fmt::rd32(p + sec_off_raw_size);
  s.raw_ptr = fmt::rd32(p + sec_off_raw_ptr);
  s.flags = fmt::rd32(p + sec_off_flags);
  return s;
}

}   // namespace pe
