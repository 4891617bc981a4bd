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

namespace {

// The optional header fields qvsim reads end here (the data directories
// are read where the header holds them).
constexpr unsigned opt_min_size = pe::opt_off_subsystem + 2;
constexpr uint64_t page = 4096;

// AAVMF maps a section that may be executed but not written read-only,
// over its raw data rounded up to whole pages (not its VirtualSize).
bool mapped_read_only(const Pe_section &s) {
  return (s.flags & pe::scn_exec) && !(s.flags & pe::scn_write);
}
uint64_t read_only_end(const Pe_section &s) { return s.rva + ((uint64_t(s.raw_size) + page - 1) & ~(page - 1)); }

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
  out.coff_off = h.coff_off;
  out.opt_off = opt;
  out.characteristics = fmt::rd16(&f[h.coff_off + pe::coff_off_characteristics]);
  out.opt_size = h.opt_size;
  out.subsystem = fmt::rd16(&f[opt + pe::opt_off_subsystem]);
  out.section_align = o.section_align;
  if (h.opt_size >= pe::opt_off_dirs) {
    out.num_dirs = fmt::rd32(&f[opt + pe::opt_off_num_dirs]);
    for (uint64_t d = 0; d < out.num_dirs && pe::opt_off_dirs + 8 * (d + 1) <= h.opt_size; ++d)
      out.dirs.push_back({fmt::rd32(&f[opt + pe::opt_off_dirs + 8 * d]), fmt::rd32(&f[opt + pe::opt_off_dirs + 8 * d + 4])});
  }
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

void check_firmware_loads(const Pe_file &pe, uint64_t file_size) {
  const uint64_t opt = pe.opt_off;
  if (pe.subsystem != pe::subsystem_efi_application)
    fail("PE Subsystem " + std::to_string(pe.subsystem) + " at offset " + hex(opt + pe::opt_off_subsystem) +
             " is not 10 (an EFI application): AAVMF does not start it",
         "Subsystem", opt + pe::opt_off_subsystem);
  if (pe.characteristics & pe::file_relocs_stripped)
    fail("PE Characteristics " + hex(pe.characteristics) + " at offset " + hex(pe.coff_off + pe::coff_off_characteristics) +
             " say the relocations are stripped (0x1): AAVMF loads such an image only at its ImageBase, and does "
             "not load this one",
         "Characteristics", pe.coff_off + pe::coff_off_characteristics);
  if (pe.num_dirs > 16 || pe::opt_off_dirs + 8 * uint64_t(pe.num_dirs) != pe.opt_size)
    fail("PE NumberOfRvaAndSizes " + std::to_string(pe.num_dirs) + " at offset " + hex(opt + pe::opt_off_num_dirs) +
             " does not fill SizeOfOptionalHeader " + hex(pe.opt_size) + " (its data directories end at " +
             hex(pe::opt_off_dirs + 8 * uint64_t(pe.num_dirs)) + "): AAVMF does not load the image",
         "NumberOfRvaAndSizes", opt + pe::opt_off_num_dirs);
  auto dir_at = [&](unsigned d) { return opt + pe::opt_off_dirs + 8 * uint64_t(d); };
  if (pe.dirs.size() > pe::dir_resources && pe.dirs[pe::dir_resources].size)
    fail("PE resource directory at offset " + hex(dir_at(pe::dir_resources)) + " is not empty: AAVMF does not load the "
             "image",
         "resource directory", dir_at(pe::dir_resources));
  // The stub relocates itself; a firmware would apply these, qvsim does not.
  if (pe.dirs.size() > pe::dir_base_relocations && pe.dirs[pe::dir_base_relocations].size)
    fail("PE base relocation directory at offset " + hex(dir_at(pe::dir_base_relocations)) + " is not empty (size " +
             hex(pe.dirs[pe::dir_base_relocations].size) +
             "): a loader stub relocates itself, and AAVMF and U-Boot refuse or apply such blocks",
         "base relocation directory", dir_at(pe::dir_base_relocations));
  if (pe.dirs.size() > pe::dir_certificates) {
    const Pe_file::Dir &c = pe.dirs[pe::dir_certificates];
    if (c.size && uint64_t(c.rva) + c.size > file_size)
      fail("PE certificate table at offset " + hex(dir_at(pe::dir_certificates)) + " [" + hex(c.rva) + ", " +
               hex(uint64_t(c.rva) + c.size) + ") runs past the end of the file (size " + hex(file_size) +
               "): AAVMF does not load the image",
           "certificate table", dir_at(pe::dir_certificates));
  }
  const uint64_t align_at = opt + pe::opt_off_section_align;
  if (!pe.section_align || (pe.section_align & (pe.section_align - 1)))
    fail("PE SectionAlignment " + hex(pe.section_align) + " at offset " + hex(align_at) + " is not a power of two",
         "SectionAlignment", align_at);
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const Pe_section &s = pe.sections[i];
    const std::string where = "PE section " + std::to_string(i) + " \"" + s.name + "\"";
    if (s.rva % pe.section_align)
      fail(where + " at RVA " + hex(s.rva) + " is not aligned to SectionAlignment " + hex(pe.section_align) +
               ": AAVMF faults setting up the image",
           "section header", s.header_off + pe::sec_off_rva);
    if (s.rva < pe.size_of_headers)
      fail(where + " at RVA " + hex(s.rva) + " lies inside the headers (SizeOfHeaders " + hex(pe.size_of_headers) +
               "): AAVMF does not load the image",
           "SizeOfHeaders", opt + pe::opt_off_size_of_headers);
    for (size_t k = 0; k < pe.sections.size(); ++k) {
      const Pe_section &t = pe.sections[k];
      if (k == i) continue;
      if (k > i && s.rva < uint64_t(t.rva) + t.vsize && t.rva < uint64_t(s.rva) + s.vsize)
        fail(where + " [" + hex(s.rva) + ", " + hex(uint64_t(s.rva) + s.vsize) + ") and section " + std::to_string(k) +
                 " \"" + t.name + "\" overlap in memory: the firmwares load them differently",
             "section header", s.header_off);
      if (mapped_read_only(s) && t.rva < read_only_end(s) && s.rva < uint64_t(t.rva) + t.vsize && (t.flags & pe::scn_write))
        fail(where + " may be executed but not written: AAVMF maps it read-only up to " + hex(read_only_end(s)) +
                 " (its SizeOfRawData " + hex(s.raw_size) + " rounded up to pages), over section " +
                 std::to_string(k) + " \"" + t.name + "\", where the loader's stores then fault",
             "section header", s.header_off + pe::sec_off_raw_size);
    }
  }
}

void check_written_section(const Pe_file &pe, const Pe_section &s, const char *what) {
  if (!mapped_read_only(s)) return;
  size_t i = 0;
  while (i < pe.sections.size() && &pe.sections[i] != &s) ++i;
  fail("PE section " + std::to_string(i) + " \"" + s.name + "\" holds " + what +
           ", which the loader writes, but may be executed and not written (Characteristics " + hex(s.flags) +
           "): AAVMF maps it read-only and the loader's stores fault",
       "section header", s.header_off + pe::sec_off_flags);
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
