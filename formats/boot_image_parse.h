// Reading boot images back (hosted; qvimage inspect/verify/extract, tests).
// Works on arbitrary bytes: every offset and length is checked against the
// file before use; a violation throws bimg::Damaged_image naming the field
// and its file offset.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/boot_image_build.h"
#include "formats/format_error.h"
#include "formats/lz4_frame.h"

namespace bimg {

struct Parsed_module {
  unsigned index = 0;
  uint64_t record = 0;        // offsets in the image's bytes (Parsed_image::bytes) from here on
  uint64_t flags = 0;
  unsigned kind = 0;
  unsigned compression = 0;   // Compression_none or Compression_lz4 (formats/boot_image.h)
  uint64_t data = 0;
  uint32_t size = 0, usize = 0;   // as stored; once decoded (a compressed module's frame decodes to usize)
  std::string name, cmdline, md5_compressed, md5;
  bool has_attrs = false;
  uint64_t attrs = 0;         // file offset of "ATTR" (if has_attrs)
  std::vector<Attr> attr_list;
};

struct Parsed_image {
  bool is_pe = false;         // a loader file, or a bare payload
  uint64_t info = 0;          // image-info record (loader files)
  uint64_t payload = 0;
  uint64_t header = 0;
  uint64_t loader_end = 0;    // record field 0x38 (loader files)
  std::vector<Attr> image_attrs;
  std::string loader_cmdline;
  std::vector<Parsed_module> modules;

  // The bytes the offsets count in, as the loader reads them: of a payload
  // the file; of a loader file its image as the firmware loads it
  // (SizeOfImage bytes, offsets are RVAs), which is the file itself where
  // the file holds it in place (in_place: the offsets are file offsets, as
  // in every image qvimage builds), else loaded_copy. They point into the
  // bytes given to parse_image, or into loaded_copy.
  const uint8_t *bytes = nullptr;
  uint64_t size = 0;
  bool in_place = true;
  std::shared_ptr<uint8_t> loaded_copy;
  // A loader file that a firmware would not load (pe::check_loadable): the
  // fault; the rest was read from the file as it lies.
  std::optional<Damaged_image> load_fault;
};

// A loader file (begins with "MZ") or a bare payload (begins with "ATTR"),
// read as the loader reads it: a loader file's payload in its image as the
// firmware loads it (a string may end in the zeros behind the file's end;
// what lies behind SizeOfImage, or in the file but not in a section's
// loaded part, is not there).
Parsed_image parse_image(const std::vector<uint8_t> &file);
Parsed_image parse_image(const uint8_t *file, size_t size);   // e.g. a mapped file

// Checksum state of one module: both texts as they should be; for a
// compressed module also its frame as the loader decodes it (every
// checksum of the frame, the decoded size) and the MD5 of what it decodes
// to.
struct Module_check {
  bool md5_ok = false, md5_compressed_ok = false;
  lz4::Result frame{lz4::Fault::None, 0, 0};
  std::string md5_decoded;   // compressed and the frame good: the decoded bytes' MD5

  bool frame_ok() const { return !frame; }
  bool ok() const { return md5_ok && md5_compressed_ok && frame_ok(); }
};
Module_check check_module(const Parsed_image &img, const Parsed_module &m);
Module_check check_module(const std::vector<uint8_t> &file, const Parsed_module &m);   // a payload, or in place
Module_check check_module(const uint8_t *file, size_t size, const Parsed_module &m);

// The module's bytes as the kernel receives them: a compressed one
// decoded (the frame's fault in *fault, and no bytes, if it is damaged),
// the others as stored.
std::vector<uint8_t> module_bytes(const Parsed_image &img, const Parsed_module &m, lz4::Result *fault);
std::vector<uint8_t> module_bytes(const uint8_t *file, size_t size, const Parsed_module &m, lz4::Result *fault);

const char *kind_name(unsigned kind);   // "kernel", "root-pager", "root-task", "module"

} // namespace bimg
