#include "tools/qvsim/pe_file.h"

#include <stdio.h>
#include <string.h>


#include "formats/attr_block.h"
#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
#include "formats/file_read.h"
#include "formats/format_error.h"
#include "formats/info_record.h"
#include "formats/pe_headers.h"
#include "formats/le.h"

namespace qvsim {

using bimg::hex;

namespace {

// The optional header fields qvsim reads end here.
constexpr unsigned opt_min_size = pe::opt_off_checksum;

[[noreturn]] void fail(const std::string &what, const char *field, uint64_t off) {
  throw bimg::Damaged_image(what, field, off);
}

bool fits(const std::vector<uint8_t> &f, uint64_t off, uint64_t len) {
  return off <= f.size() && len <= f.size() - off;
}

} // namespace

const Pe_section *Pe_file::section_at(uint32_t rva) const {
  for (const Pe_section &s : sections) {
    uint32_t len = s.vsize ? s.vsize : s.raw_size;
    if (rva >= s.rva && rva - s.rva < len) return &s;
  }
  return nullptr;
}

Pe_file parse_pe(const std::vector<uint8_t> &f) {
  pe::Headers h{};
  const pe::Fault fault = pe::read_headers(f.data(), f.size(), &h);
  if (fault == pe::Fault::Dos_header_outside || fault == pe::Fault::No_mz)
    fail("not a PE file: no \"MZ\" DOS header at offset 0", "DOS header", 0);
  if (fault != pe::Fault::None)
    fail("not a PE file: no \"PE\" signature at offset " + hex(h.pe_off) + " (DOS header field 0x3c)",
         "PE signature", h.pe_off);
  if (h.machine != pe::machine_arm64)
    fail("PE machine " + hex(h.machine) + " at offset " + hex(h.coff_off) + " is not AArch64 (0xaa64)", "Machine",
         h.coff_off);
  const unsigned nsec = h.nsections;
  const uint64_t opt = h.opt_off;
  if (h.opt_size < opt_min_size || !pe::optional_header_fits(h, f.size()))
    fail("PE optional header at offset " + hex(opt) + " is truncated", "optional header", opt);
  const pe::Optional_header o = pe::optional_header(f.data(), h);
  if (o.magic != pe::opt_magic_pe32plus)
    fail("PE optional header magic " + hex(o.magic) + " at offset " + hex(opt) + " is not PE32+ (0x20b)",
         "optional header magic", opt);
  Pe_file out;
  out.entry_rva = o.entry;
  out.size_of_image = o.size_of_image;
  out.size_of_headers = o.size_of_headers;
  if (out.size_of_headers > out.size_of_image || !fits(f, 0, out.size_of_headers))
    fail("PE SizeOfHeaders " + hex(out.size_of_headers) + " exceeds the image or the file", "SizeOfHeaders",
         opt + pe::opt_off_size_of_headers);
  const uint64_t table = h.table_off;
  if (!pe::section_table_fits(h, f.size()))
    fail("PE section table at offset " + hex(table) + " (" + std::to_string(nsec) +
             " sections) runs past the end of the file",
         "section table", table);
  if (nsec == 0) fail("PE file has no sections", "NumberOfSections", h.coff_off + pe::coff_off_nsections);
  for (unsigned i = 0; i < nsec; ++i) {
    const Pe_section sec = pe::section_record(pe::section_header(f.data(), h, i));
    uint64_t len = sec.vsize ? sec.vsize : sec.raw_size;
    std::string where = "PE section " + std::to_string(i) + " \"" + sec.name + "\"";
    const uint64_t at = table + uint64_t(i) * pe::section_header_size;
    if (uint64_t(sec.rva) + len > out.size_of_image)
      fail(where + " [RVA " + hex(sec.rva) + ", size " + hex(len) + "] lies outside SizeOfImage " +
               hex(out.size_of_image),
           "section header", at);
    if (sec.raw_size && !fits(f, sec.raw_ptr, sec.raw_size))
      fail(where + ": raw data at file offset " + hex(sec.raw_ptr) + ", size " + hex(sec.raw_size) +
               " runs past the end of the file",
           "section header", at);
    out.sections.push_back(sec);
  }
  return out;
}

std::vector<uint8_t> load_pe(const Pe_file &pe, const std::vector<uint8_t> &file) {
  std::vector<uint8_t> img(pe.size_of_image, 0);
  memcpy(img.data(), file.data(), pe.size_of_headers);
  for (const Pe_section &s : pe.sections) {
    uint32_t len = s.vsize ? s.vsize : s.raw_size;
    uint32_t n = s.raw_size < len ? s.raw_size : len;
    if (n) memcpy(&img[s.rva], &file[s.raw_ptr], n);
  }
  return img;
}

long find_info_record(const std::vector<uint8_t> &b) {
  const bimg::Info_records found = bimg::find_info_records(b.data(), b.size());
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
  Pe_file pe;
  try {
    pe = parse_pe(file);
  } catch (const bimg::Damaged_image &) {
    return std::nullopt;
  }
  std::vector<uint8_t> img = load_pe(pe, file);
  long rec = find_info_record(img);
  if (rec < 0) return std::nullopt;
  // The image attribute block: its own field, else the payload start.
  const bimg::Info_record info = bimg::read_info_record(&img[rec]);
  const uint64_t at = info.attrs ? info.attrs : info.payload;
  return attribute(img, at, "qvi:PT");
}

namespace {

std::string read_message(bimg::Read_step step, const std::string &path, const std::string &why) {
  if (step == bimg::Read_step::Read) return "cannot read '" + path + "'";
  return "cannot open '" + path + "': " + why;
}

} // namespace

std::vector<uint8_t> read_file(const std::string &path) { return bimg::read_file(path, {read_message, true}); }

} // namespace qvsim
