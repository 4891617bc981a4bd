#include "tools/qvsim/pe_file.h"

#include <stdio.h>
#include <string.h>


#include "formats/attr_block.h"
#include "formats/boot_image.h"
#include "formats/boot_image_build.h"
#include "formats/boot_image_view.h"
#include "formats/file_read.h"
#include "formats/format_error.h"
#include "formats/info_record.h"
#include "formats/pe_headers.h"
#include "formats/le.h"

namespace qvsim {

using bimg::hex;

Pe_file parse_pe(const std::vector<uint8_t> &f) {
  const Pe_file out = pe::parse(f);
  pe::check_loadable(out, f.size());
  return out;
}

std::vector<uint8_t> load_pe(const Pe_file &pe, const std::vector<uint8_t> &file) {
  std::vector<uint8_t> img(pe.size_of_image, 0);
  pe::load_into(pe, file.data(), img.data());
  return img;
}

long find_info_record(const std::vector<uint8_t> &b, uint64_t limit) {
  const bimg::Info_records found = bimg::find_info_records(b.data(), b.size(), limit);
  if (found.count == 0) return -1;
  if (found.count > 1) return -2;
  return long(found.first);
}

std::optional<std::string> attribute(const std::vector<uint8_t> &b, uint64_t off, const std::string &key) {
  const bimg::View v(b.data(), b.size());
  const uint8_t *value;
  uint64_t len;
  if (!v.holds(off, bimg::attr_magic_size) || !bimg::has_attr_magic(b.data() + off, bimg::attr_magic_size) ||
      !bimg::attr_lookup(b.data(), b.size(), off + bimg::attr_magic_size, key.data(), key.size(), &value, &len))
    return std::nullopt;
  return std::string(reinterpret_cast<const char *>(value), len);
}

std::optional<std::string> image_platform(const std::vector<uint8_t> &file, bool payload) {
  if (payload) return attribute(file, 0, "qvi:PT");
  const Pe_file pe = parse_pe(file);
  // Without loading the image (how much memory SizeOfImage asks for is the
  // backend's to check against its RAM): record and attribute block lie in
  // the sections' bytes, the rest of the loaded image is zero.
  auto bytes_of = [&](const Pe_section &s) {
    const uint32_t n = s.raw_size < s.vsize ? s.raw_size : s.vsize;
    return std::vector<uint8_t>(file.begin() + s.raw_ptr, file.begin() + s.raw_ptr + n);
  };
  unsigned records = 0;
  uint64_t at = 0;
  const uint64_t own_end = bimg::loader_part_end(pe.sections, true);
  for (const Pe_section &s : pe.sections) {
    if (s.rva >= own_end) continue;   // the boot image: a module may hold a loader file
    const std::vector<uint8_t> b = bytes_of(s);
    const bimg::Info_records found = bimg::find_info_records(b.data(), b.size());
    records += found.count;
    if (found.count != 1) continue;
    // The image attribute block (an offset in the image): its own field,
    // else the payload start.
    const bimg::Info_record info = bimg::read_info_record(&b[found.first]);
    at = info.attrs ? info.attrs : info.payload;
  }
  if (records != 1) return std::nullopt;
  for (const Pe_section &s : pe.sections)
    if (at >= s.rva && at - s.rva < s.vsize) return attribute(bytes_of(s), at - s.rva, "qvi:PT");
  return std::nullopt;
}

namespace {

std::string read_message(bimg::Read_step step, const std::string &path, const std::string &why) {
  if (step == bimg::Read_step::Read) return "cannot read '" + path + "'";
  return "cannot open '" + path + "': " + why;
}

} // namespace

std::vector<uint8_t> read_file(const std::string &path) { return bimg::read_file(path, {read_message, true}); }

} // namespace qvsim
