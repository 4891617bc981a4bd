// A minimal PE32+ loader stub for image-builder tests: DOS header, PE
// headers, a .text and a .data section (file offset == RVA) and the empty
// image-info record inside .data, as the real loader stub has it.
#pragma once

#include <stdint.h>

#include <vector>

namespace qvtest {

struct Stub_options {
  uint32_t text_size = 0x1800;
  uint32_t data_size = 0x600;
  uint32_t info_in_data = 0x40;    // offset of the record inside .data
  bool room_for_section = true;    // false: the section table fills the headers
  unsigned markers = 1;            // how many image-info markers .data holds
  bool signed_stub = false;        // a certificate table entry
  uint32_t tail = 0;               // bytes after the loaded image (not loaded)
  const char *platform = "";       // the platform the stub names (none if empty)
  const char *decodes = "lz4";     // the forms of compression it decodes (no marker if empty)
};

struct Stub {
  std::vector<uint8_t> bytes;
  uint64_t info_offset = 0;        // file offset == RVA of the record
  uint32_t size_of_image = 0;
  uint32_t checksum_offset = 0;
};

Stub make_pe_stub(const Stub_options &o = {});

} // namespace qvtest
