// PE32+ files as far as the image builder needs them (hosted): the headers,
// the section table, address translation, appending one section and the
// header checksum. Offsets are named after the fields they hold.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace pe {

constexpr unsigned dos_off_lfanew = 0x3c;          // u32, file offset of "PE\0\0"
constexpr unsigned coff_size = 20;                 // after the 4-byte signature
constexpr unsigned coff_off_machine = 0;           // u16
constexpr unsigned coff_off_nsections = 2;         // u16
constexpr unsigned coff_off_opt_size = 16;         // u16, SizeOfOptionalHeader
constexpr uint16_t opt_magic_pe32plus = 0x20b;
constexpr unsigned opt_off_magic = 0;              // u16
constexpr unsigned opt_off_size_of_code = 4;       // u32
constexpr unsigned opt_off_size_of_idata = 8;      // u32, SizeOfInitializedData
constexpr unsigned opt_off_image_base = 24;        // u64
constexpr unsigned opt_off_section_align = 32;     // u32
constexpr unsigned opt_off_file_align = 36;        // u32
constexpr unsigned opt_off_size_of_image = 56;     // u32
constexpr unsigned opt_off_size_of_headers = 60;   // u32
constexpr unsigned opt_off_checksum = 64;          // u32
constexpr unsigned opt_off_num_dirs = 108;         // u32, NumberOfRvaAndSizes
constexpr unsigned opt_off_dirs = 112;             // 8 bytes per data directory
constexpr unsigned dir_certificates = 4;           // file offset + size, not an RVA
constexpr unsigned section_header_size = 40;
constexpr unsigned sec_off_vsize = 8;              // u32, VirtualSize
constexpr unsigned sec_off_rva = 12;               // u32, VirtualAddress
constexpr unsigned sec_off_raw_size = 16;          // u32, SizeOfRawData
constexpr unsigned sec_off_raw_ptr = 20;           // u32, PointerToRawData
constexpr unsigned sec_off_flags = 36;             // u32, Characteristics
constexpr uint32_t scn_code = 0x20, scn_idata = 0x40, scn_exec = 0x20000000,
                   scn_read = 0x40000000, scn_write = 0x80000000;

struct Section {
  std::string name;
  size_t header_off;   // file offset of its section header
  uint32_t vsize, rva, raw_size, raw_ptr, flags;
};

struct Image {
  size_t coff_off;      // COFF header (after the signature)
  size_t opt_off;       // optional header
  size_t table_off;     // section table
  uint16_t opt_size;
  uint32_t section_align, file_align, size_of_image, size_of_headers;
  uint64_t image_base;
  std::vector<Section> sections;
};

// Parses and checks the headers; throws bimg::Damaged_image naming the
// field and its offset.
Image parse(const std::vector<uint8_t> &file);
Image parse(const uint8_t *file, size_t size);

// File offset of [rva, rva + len) if one section's raw data holds all of
// it; false otherwise.
bool rva_to_offset(const Image &img, uint64_t rva, uint64_t len, uint64_t *off);
// The section whose raw data holds file offset off and whose loaded part
// covers it; null if none.
const Section *section_at_offset(const Image &img, uint64_t off, uint64_t len);

// The PE header checksum over the whole file, the checksum field counted
// as zero.
uint32_t checksum(const std::vector<uint8_t> &file, size_t checksum_off);

// The same checksum in pieces, for files written in parts: the plain sum
// of the little-endian 16-bit words of [data, data + size) (an odd last
// byte counts as a word of its own), for pieces at even file offsets; the
// pieces' sums added up (checksum field excluded) give the checksum.
uint64_t word_sum(const uint8_t *data, size_t size);
// word_sum of the file's bytes with the checksum field counted as zero.
uint64_t word_sum_without_checksum(const std::vector<uint8_t> &file, size_t checksum_off);
uint32_t checksum_from_sum(uint64_t word_sum, uint64_t file_size);

// Appends one section holding data at the next section-aligned (and at
// least 4 KiB aligned) boundary after everything the file holds or loads,
// with file offset == RVA, and updates the section count, SizeOfImage,
// SizeOfInitializedData and the checksum. Returns the new section's RVA.
// Throws bimg::Input_error if the section table has no room left.
uint32_t append_section(std::vector<uint8_t> &file, const char *name, uint32_t flags,
                        const std::vector<uint8_t> &data);

// append_section without the data and the checksum: extends file with
// zeros up to the new section's start and returns its RVA; the caller
// appends size bytes and the zero padding up to *raw_size.
uint32_t add_section_header(std::vector<uint8_t> &file, const char *name, uint32_t flags, uint64_t size,
                            uint64_t *raw_size);

} // namespace pe
