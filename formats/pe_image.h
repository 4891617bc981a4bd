// PE32+ files as far as the image builder needs them (hosted): the headers,
// the section table, address translation, appending one section and the
// header checksum. Offsets are named after the fields they hold.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "formats/pe_headers.h"

namespace pe {

struct Section {
  std::string name;
  size_t header_off;   // file offset of its section header
  uint32_t vsize, rva, raw_size, raw_ptr, flags;
};

// The hosted record of a section header the reader returned.
inline Section section_record(const Section_header &h) {
  return Section{h.name, size_t(h.header_off), h.vsize, h.rva, h.raw_size, h.raw_ptr, h.flags};
}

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
