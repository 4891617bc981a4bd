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
  for (const Pe_section &s : sections)
    if (rva >= s.rva && rva - s.rva < s.vsize) return &s;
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
  // The firmware loads the headers with the image (the loader reads its
  // own extent from them): SizeOfHeaders must cover the section table.
  const uint64_t headers_end = table + uint64_t(nsec) * pe::section_header_size;
  if (out.size_of_headers < headers_end)
    fail("PE SizeOfHeaders " + hex(out.size_of_headers) + " ends before the headers and the section table do (at " +
             hex(headers_end) + "): the firmware would not load them",
         "SizeOfHeaders", opt + pe::opt_off_size_of_headers);
  for (unsigned i = 0; i < nsec; ++i) {
    const Pe_section sec = pe::section_record(pe::section_header(f.data(), h, i));
    const uint64_t len = sec.vsize;
    std::string where = "PE section " + std::to_string(i) + " \"" + sec.name + "\"";
    const uint64_t at = table + uint64_t(i) * pe::section_header_size;
    // Measured: AAVMF then loads SizeOfRawData bytes, U-Boot none.
    if (!sec.vsize && sec.raw_size)
      fail(where + " has VirtualSize 0 but " + hex(sec.raw_size) +
               " bytes of raw data: firmwares differ in what they load of it",
           "VirtualSize", at + pe::sec_off_vsize);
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
  // The firmware jumps to the entry point: it must lie in the image's code.
  const Pe_section *code = out.section_at(out.entry_rva);
  if (!code || !(code->flags & pe::scn_exec))
    fail("PE AddressOfEntryPoint " + hex(out.entry_rva) + " lies in no executable section of the image (SizeOfImage " +
             hex(out.size_of_image) + ")",
         "AddressOfEntryPoint", opt + pe::opt_off_entry);
  return out;
}

std::vector<uint8_t> load_pe(const Pe_file &pe, const std::vector<uint8_t> &file) {
  std::vector<uint8_t> img(pe.size_of_image, 0);
  memcpy(img.data(), file.data(), pe.size_of_headers);
  for (const Pe_section &s : pe.sections) {
    uint32_t n = s.raw_size < s.vsize ? s.raw_size : s.vsize;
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
  for (const Pe_section &s : pe.sections) {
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
