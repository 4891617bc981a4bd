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
  uint16_t machine;
  uint16_t characteristics;   // the COFF header's
  uint16_t opt_size;          // SizeOfOptionalHeader
  uint32_t entry;             // AddressOfEntryPoint
  uint32_t section_align, file_align, size_of_image, size_of_headers;
  uint64_t image_base;
  uint16_t subsystem;
  uint32_t num_dirs;          // NumberOfRvaAndSizes
  struct Dir {
    uint32_t rva, size;
  };
  std::vector<Dir> dirs;      // those of the NumberOfRvaAndSizes that the header holds
  std::vector<Section> sections;   // in table order
};

// Parses and checks the headers' structure (the one reader of them, for
// qvimage and qvsim alike); throws bimg::Damaged_image naming the field
// and its offset.
Image parse(const std::vector<uint8_t> &file);
Image parse(const uint8_t *file, size_t size);


// The headers as a firmware reads them to load and start the image, beyond
// their structure: what a firmware would refuse, or what firmwares load
// differently, of a file of file_size bytes. Throws bimg::Damaged_image
// naming the field, its file offset and its value, in the words qvsim and
// qvimage both print: the machine is not AArch64; SizeOfHeaders exceeds
// the image or the file, or ends before the section table does (the
// loader reads its own end from its loaded headers); no sections; a
// section of VirtualSize 0 with raw data (AAVMF loads the raw data, U-Boot
// nothing); a section outside SizeOfImage or its raw data outside the
// file; an entry point in no executable section. Whether SizeOfImage fits
// into the RAM is the caller's to check, who knows the RAM.
void check_loadable(const Image &img, uint64_t file_size);

// What the firmwares refuse or load wrongly beyond check_loadable, as
// measured under AAVMF and U-Boot in QEMU: a loader file that does not
// meet these is not started (or faults in the firmware's mapping) on one
// of them. Throws bimg::Damaged_image naming the field and its offset.
void check_firmware_loads(const Image &img, uint64_t file_size);
// The loader writes its own data (the section with the image-info record,
// at RVA record) and its boot image (the section with its module header,
// at RVA header): neither may be one that AAVMF maps read-only. Throws
// bimg::Damaged_image.
void check_written_sections(const Image &img, uint64_t record, uint64_t header);

// The section whose loaded range [RVA, RVA + VirtualSize) holds rva, or null.
const Section *section_at_rva(const Image &img, uint64_t rva);

// The image as a firmware places it: SizeOfImage bytes at dest, which the
// caller zeroed; the headers and each section at its RVA, the part of a
// section beyond its raw data zero. For an image that check_loadable took.
void load_into(const Image &img, const uint8_t *file, uint8_t *dest);

// Where what load_into fills from the file ends: the loaded image is zero
// from there to SizeOfImage.
uint64_t loaded_extent(const Image &img);

// Whether the file holds its first SizeOfImage bytes as load_into places
// them (the bytes past the file's end taken as zero): the headers and every
// section at a file offset equal to its RVA, and zero wherever the firmware
// loads nothing. Every image qvimage builds on a sound stub does; the file
// can then be read in place of the loaded image.
bool loads_in_place(const Image &img, const uint8_t *file, size_t size);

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
