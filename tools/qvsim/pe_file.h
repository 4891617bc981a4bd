// A PE32+ file as firmware sees it: headers and section table, and the
// boot-image pieces qvsim needs before anything runs (the image-info
// record, the image attribute block). Hosted code.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/pe_image.h"

namespace qvsim {

using Pe_section = pe::Section;

struct Pe_file {
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t entry_rva = 0;
  uint64_t coff_off = 0, opt_off = 0;   // file offsets of the COFF and the optional header
  uint16_t characteristics = 0;         // the COFF header's
  uint16_t opt_size = 0;                // SizeOfOptionalHeader
  uint16_t subsystem = 0;
  uint32_t section_align = 0;
  uint32_t num_dirs = 0;                // NumberOfRvaAndSizes
  struct Dir { uint32_t rva, size; };
  std::vector<Dir> dirs;                // those of the NumberOfRvaAndSizes that the header holds
  std::vector<Pe_section> sections;     // in table order

  // The section whose loaded range holds rva, or null.
  const Pe_section *section_at(uint32_t rva) const;
};

// Parses the DOS header, PE signature, COFF header, the PE32+ optional
// header and the section table, checking every offset against the file.
// Throws bimg::Damaged_image naming the field and its offset.
Pe_file parse_pe(const std::vector<uint8_t> &file);

// What the firmwares refuse or load wrongly beyond the structure
// parse_pe checks, as measured under AAVMF and U-Boot in QEMU: a loader
// file that does not meet these is not started (or faults in the
// firmware's mapping) on one of them. Throws bimg::Damaged_image naming
// the field and its offset.
void check_firmware_loads(const Pe_file &pe, uint64_t file_size);
// The loader writes its own data (the section with the image-info record)
// and its boot image (the section with the payload): neither may be one
// that AAVMF maps read-only. Throws bimg::Damaged_image.
void check_written_section(const Pe_file &pe, const Pe_section &s, const char *what);

// The image as firmware would place it: SizeOfImage bytes, headers and
// each section at its RVA, the part of a section beyond its raw data zero.
std::vector<uint8_t> load_pe(const Pe_file &pe, const std::vector<uint8_t> &file);

// Offset of the one image-info record (by its marker) in the first limit
// bytes (the loader's own part, bimg::loader_part_end); -1 if absent, -2
// if there is more than one.
long find_info_record(const std::vector<uint8_t> &bytes, uint64_t limit);

// Value of key in the attribute block that starts at off ("ATTR" first);
// nothing if the block or the key is absent or the block runs out of bytes.
std::optional<std::string> attribute(const std::vector<uint8_t> &bytes, uint64_t off,
                                     const std::string &key);

// The platform an image is for ("qvi:PT"), from a PE image or a raw payload;
// nothing if it names none. Throws bimg::Damaged_image for a damaged PE file.
std::optional<std::string> image_platform(const std::vector<uint8_t> &file, bool payload);

// The file's bytes; bimg::Input_error in qvsim's words ("cannot open 'PATH':
// REASON", "cannot read 'PATH'").
std::vector<uint8_t> read_file(const std::string &path);

} // namespace qvsim
