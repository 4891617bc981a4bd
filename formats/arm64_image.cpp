#include "formats/arm64_image.h"

#include <string.h>

#include <string>

#include "formats/boot_image_build.h"
#include "formats/format_error.h"
#include "formats/le.h"
#include "formats/pe_image.h"

namespace arm64img {

static_assert(sizeof("<< Qv direct entry follows >>") == 30, "marker: 29 characters, then NULs up to 32");

size_t find_direct_entry(const std::vector<uint8_t> &file, uint64_t limit) {
  size_t found = 0, count = 0;
  const uint64_t end = limit < file.size() ? limit : file.size();
  for (size_t i = 0; i + entry_marker_size <= end; ++i) {
    if (file[i] != uint8_t(entry_marker[0]) ||
        memcmp(&file[i], entry_marker, entry_marker_size) != 0)   // the NULs are part of it
      continue;
    found = i;
    ++count;
  }
  if (count != 1)
    throw bimg::Input_error(count ? "the stub holds the direct-entry marker " + std::to_string(count) + " times"
                                  : "the stub has no direct entry (no direct-entry marker): build it anew");
  if (found % 4)
    throw bimg::Input_error("the stub's direct-entry marker is not 4-byte aligned");
  return found + entry_marker_size;
}

void add_header(std::vector<uint8_t> &file, uint64_t text_offset) {
  if (file.size() < header_size || file[0] != 'M' || file[1] != 'Z')
    throw bimg::Input_error("an arm64 image is made from an EFI file (MZ header)");
  if (text_offset % 4096)
    throw bimg::Input_error("text offset " + std::to_string(text_offset) + " is not 4 KiB aligned");
  pe::Image img;
  try {
    img = pe::parse(file);   // also: the PE header offset at 0x3c is sound
  } catch (const bimg::Damaged_image &e) {
    throw bimg::Input_error(std::string("not an EFI file of ours: ") + e.what());
  }
  // The stub's marker, not one in a module (a loader file carried along).
  size_t entry = find_direct_entry(file, bimg::loader_part_end(img.sections));
  // b entry, from offset 4: imm26 counts words, +-128 MiB.
  uint64_t words = (entry - off_code1) / 4;
  if (words >= (1u << 25))
    throw bimg::Input_error("the direct entry lies beyond a branch from the file's start");
  uint8_t *h = file.data();
  fmt::wr32(h + off_code0, code0_mz_nop);
  fmt::wr32(h + off_code1, 0x14000000u | uint32_t(words));
  fmt::wr64(h + off_text_offset, text_offset);
  fmt::wr64(h + off_image_size, (uint64_t(file.size()) + 4095) & ~uint64_t(4095));
  fmt::wr64(h + off_flags, flags_value);
  for (unsigned i = 0; i < 3; ++i) fmt::wr64(h + off_res2 + 8 * i, 0);
  fmt::wr32(h + off_magic, magic);
  size_t ck = img.opt_off + pe::opt_off_checksum;
  fmt::wr32(&file[ck], pe::checksum(file, ck));
}

bool has_header(const std::vector<uint8_t> &file) {
  return file.size() >= header_size && fmt::rd32(file.data() + off_magic) == magic;
}

} // namespace arm64img
