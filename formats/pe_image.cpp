#include "formats/pe_image.h"

#include "formats/format_error.h"
#include "formats/le.h"

#include <algorithm>
#include <cstring>

namespace pe {

namespace {

using bimg::Damaged_image;
using bimg::hex;

// Rounds v up to a multiple of a, which must not be 0: align_up(0x1234, 0x200) is 0x1400, and
// 0x1400 stays as it is.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The fields the headers hold, of a file whose optional header reaches
// the data directories and whose section table fits.
Image image_fields(const uint8_t *f, const Headers &h) {
  Image img{};
  const uint64_t opt = h.opt_off;
  const Optional_header o = optional_header(f, h);
  img.coff_off = h.coff_off;
  img.opt_off = opt;
  img.table_off = h.table_off;
  img.machine = h.machine;
  img.characteristics = fmt::rd16(f + h.coff_off + coff_off_characteristics);
  img.opt_size = h.opt_size;
  img.entry = o.entry;
  img.section_align = o.section_align;
  img.file_align = o.file_align;
  img.size_of_image = o.size_of_image;
  img.size_of_headers = o.size_of_headers;
  img.image_base = o.image_base;
  img.subsystem = fmt::rd16(f + opt + opt_off_subsystem);
  if (h.opt_size >= opt_off_dirs) {
    img.num_dirs = fmt::rd32(f + opt + opt_off_num_dirs);
    for (uint64_t d = 0; d < img.num_dirs && opt_off_dirs + 8 * (d + 1) <= h.opt_size; ++d)
      img.dirs.push_back({fmt::rd32(f + opt + opt_off_dirs + 8 * d), fmt::rd32(f + opt + opt_off_dirs + 8 * d + 4)});
  }
  for (unsigned i = 0; i < h.nsections; ++i) img.sections.push_back(section_record(section_header(f, h, i)));
  return img;
}

} // namespace

Image parse(const std::vector<uint8_t> &file) { return parse(file.data(), file.size()); }

// In the words qvsim has always printed, for qvimage and qvsim alike.
Image parse(const uint8_t *data, size_t size) {
  Headers h{};
  const Fault fault = read_headers(data, size, &h);
  if (fault == Fault::Dos_header_outside || fault == Fault::No_mz)
    throw Damaged_image("not a PE file: no \"MZ\" DOS header at offset 0", "DOS header", 0);
  if (fault != Fault::None)
    throw Damaged_image("not a PE file: no \"PE\" signature at offset " + hex(h.pe_off) +
                            " (DOS header field 0x3c)",
                        "PE signature", h.pe_off);
  const uint64_t opt = h.opt_off;
  // PE32+ fields up to the data directories.
  if (h.opt_size < opt_off_dirs || !optional_header_fits(h, size))
    throw Damaged_image("PE optional header at offset " + hex(opt) + " (SizeOfOptionalHeader " + hex(h.opt_size) +
                            ") is truncated",
                        "optional header", opt);
  const Optional_header o = optional_header(data, h);
  if (o.magic != opt_magic_pe32plus)
    throw Damaged_image("PE optional header magic " + hex(o.magic) + " at offset " + hex(opt) +
                            " is not PE32+ (0x20b)",
                        "optional header magic", opt);
  auto pow2 = [](uint32_t v) { return v && !(v & (v - 1)); };
  if (!pow2(o.section_align))
    throw Damaged_image("PE SectionAlignment " + hex(o.section_align) + " at offset " +
                            hex(opt + opt_off_section_align) + " is not a power of two",
                        "SectionAlignment", opt + opt_off_section_align);
  // FileAlignment is not checked here: the firmwares load by each section's
  // own file offset and never read it (AAVMF and U-Boot start a file with
  // 0, 0x300 or 0x1200 there). Only adding a section needs it.
  if (!section_table_fits(h, size))
    throw Damaged_image("PE section table at offset " + hex(h.table_off) + " (" + std::to_string(h.nsections) +
                            " sections) runs past the end of the file",
                        "section table", h.table_off);
  Image img = image_fields(data, h);
  for (size_t i = 0; i < img.sections.size(); ++i) {
    const Section &s = img.sections[i];
    if (s.raw_size && !fits(size, s.raw_ptr, s.raw_size))
      throw Damaged_image("PE section " + std::to_string(i) + " \"" + s.name + "\": raw data at file offset " +
                              hex(s.raw_ptr) + ", size " + hex(s.raw_size) + " runs past the end of the file",
                          "section header", s.header_off);
  }
  return img;
}


void check_loadable(const Image &img, uint64_t file_size) {
  if (img.machine != machine_arm64)
    throw Damaged_image("PE machine " + hex(img.machine) + " at offset " + hex(img.coff_off) +
                            " is not AArch64 (0xaa64)",
                        "Machine", img.coff_off);
  const uint64_t size_of_headers_at = img.opt_off + opt_off_size_of_headers;
  if (img.size_of_headers > file_size)
    throw Damaged_image("PE SizeOfHeaders " + hex(img.size_of_headers) + " at offset " +
                            hex(size_of_headers_at) + " is larger than the file (size " + hex(file_size) +
                            ")",
                        "SizeOfHeaders", size_of_headers_at);
  if (img.size_of_headers > img.size_of_image)
    throw Damaged_image("PE SizeOfHeaders " + hex(img.size_of_headers) + " at offset " +
                            hex(size_of_headers_at) + " exceeds SizeOfImage " + hex(img.size_of_image),
                        "SizeOfHeaders", size_of_headers_at);
  if (img.sections.empty())
    throw Damaged_image("PE file has no sections", "NumberOfSections", img.coff_off + coff_off_nsections);
  // The firmware loads the headers with the image (the loader reads its
  // own extent from them): SizeOfHeaders must cover the section table.
  const uint64_t headers_end = img.table_off + uint64_t(img.sections.size()) * section_header_size;
  if (img.size_of_headers < headers_end)
    throw Damaged_image("PE SizeOfHeaders " + hex(img.size_of_headers) +
                            " ends before the headers and the section table do (at " + hex(headers_end) +
                            "): the firmware would not load them",
                        "SizeOfHeaders", size_of_headers_at);
  for (size_t i = 0; i < img.sections.size(); ++i) {
    const Section &s = img.sections[i];
    const std::string where = "PE section " + std::to_string(i) + " \"" + s.name + "\"";
    // Measured: AAVMF then loads SizeOfRawData bytes, U-Boot none.
    if (!s.vsize && s.raw_size)
      throw Damaged_image(where + " has VirtualSize 0 but " + hex(s.raw_size) +
                              " bytes of raw data: firmwares differ in what they load of it",
                          "VirtualSize", s.header_off + sec_off_vsize);
    if (uint64_t(s.rva) + s.vsize > img.size_of_image)
      throw Damaged_image(where + " [RVA " + hex(s.rva) + ", size " + hex(s.vsize) + "] lies outside SizeOfImage " +
                              hex(img.size_of_image),
                          "section header", s.header_off);
  }
  // The firmware jumps to the entry point: it must lie in the image's code.
  const Section *code = section_at_rva(img, img.entry);
  if (!code || !(code->flags & scn_exec))
    throw Damaged_image("PE AddressOfEntryPoint " + hex(img.entry) +
                            " lies in no executable section of the image (SizeOfImage " + hex(img.size_of_image) +
                            ")",
                        "AddressOfEntryPoint", img.opt_off + opt_off_entry);
}

namespace {

// AAVMF maps a section that may be executed but not written read-only,
// over its raw data rounded up to whole pages (not its VirtualSize).
constexpr uint64_t page = 4096;
bool mapped_read_only(const Section &s) { return (s.flags & scn_exec) && !(s.flags & scn_write); }
uint64_t read_only_end(const Section &s) { return s.rva + ((uint64_t(s.raw_size) + page - 1) & ~(page - 1)); }

[[noreturn]] void fail(const std::string &what, const char *field, uint64_t off) {
  throw Damaged_image(what, field, off);
}

} // namespace

void check_firmware_loads(const Image &pe, uint64_t file_size) {
  const uint64_t opt = pe.opt_off;
  if (pe.subsystem != subsystem_efi_application)
    fail("PE Subsystem " + std::to_string(pe.subsystem) + " at offset " + hex(opt + opt_off_subsystem) +
             " is not 10 (an EFI application): AAVMF does not start it",
         "Subsystem", opt + opt_off_subsystem);
  if (pe.characteristics & file_relocs_stripped)
    fail("PE Characteristics " + hex(pe.characteristics) + " at offset " + hex(pe.coff_off + coff_off_characteristics) +
             " say the relocations are stripped (0x1): AAVMF loads such an image only at its ImageBase, and does "
             "not load this one",
         "Characteristics", pe.coff_off + coff_off_characteristics);
  if (pe.num_dirs > 16 || opt_off_dirs + 8 * uint64_t(pe.num_dirs) != pe.opt_size)
    fail("PE NumberOfRvaAndSizes " + std::to_string(pe.num_dirs) + " at offset " + hex(opt + opt_off_num_dirs) +
             " does not fill SizeOfOptionalHeader " + hex(pe.opt_size) + " (its data directories end at " +
             hex(opt_off_dirs + 8 * uint64_t(pe.num_dirs)) + "): AAVMF does not load the image",
         "NumberOfRvaAndSizes", opt + opt_off_num_dirs);
  auto dir_at = [&](unsigned d) { return opt + opt_off_dirs + 8 * uint64_t(d); };
  if (pe.dirs.size() > dir_resources && pe.dirs[dir_resources].size)
    fail("PE resource directory at offset " + hex(dir_at(dir_resources)) + " is not empty: AAVMF does not load the "
             "image",
         "resource directory", dir_at(dir_resources));
  // The stub relocates itself; a firmware would apply these, qvsim does not.
  if (pe.dirs.size() > dir_base_relocations && pe.dirs[dir_base_relocations].size)
    fail("PE base relocation directory at offset " + hex(dir_at(dir_base_relocations)) + " is not empty (size " +
             hex(pe.dirs[dir_base_relocations].size) +
             "): a loader stub relocates itself, and AAVMF and U-Boot refuse or apply such blocks",
         "base relocation directory", dir_at(dir_base_relocations));
  if (pe.dirs.size() > dir_certificates) {
    const Image::Dir &c = pe.dirs[dir_certificates];
    if (c.size && uint64_t(c.rva) + c.size > file_size)
      fail("PE certificate table at offset " + hex(dir_at(dir_certificates)) + " [" + hex(c.rva) + ", " +
               hex(uint64_t(c.rva) + c.size) + ") runs past the end of the file (size " + hex(file_size) +
               "): AAVMF does not load the image",
           "certificate table", dir_at(dir_certificates));
  }
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const Section &s = pe.sections[i];
    const std::string where = "PE section " + std::to_string(i) + " \"" + s.name + "\"";
    if (s.rva % pe.section_align)
      fail(where + " at RVA " + hex(s.rva) + " is not aligned to SectionAlignment " + hex(pe.section_align) +
               ": AAVMF faults setting up the image",
           "section header", s.header_off + sec_off_rva);
    if (s.rva < pe.size_of_headers)
      fail(where + " at RVA " + hex(s.rva) + " lies inside the headers (SizeOfHeaders " + hex(pe.size_of_headers) +
               "): AAVMF does not load the image",
           "SizeOfHeaders", opt + opt_off_size_of_headers);
    for (size_t k = 0; k < pe.sections.size(); ++k) {
      const Section &t = pe.sections[k];
      if (k == i) continue;
      if (k > i && s.rva < uint64_t(t.rva) + t.vsize && t.rva < uint64_t(s.rva) + s.vsize)
        fail(where + " [" + hex(s.rva) + ", " + hex(uint64_t(s.rva) + s.vsize) + ") and section " + std::to_string(k) +
                 " \"" + t.name + "\" overlap in memory: the firmwares load them differently",
             "section header", s.header_off);
      if (mapped_read_only(s) && t.rva < read_only_end(s) && s.rva < uint64_t(t.rva) + t.vsize && (t.flags & scn_write))
        fail(where + " may be executed but not written: AAVMF maps it read-only up to " + hex(read_only_end(s)) +
                 " (its SizeOfRawData " + hex(s.raw_size) + " rounded up to pages), over section " +
                 std::to_string(k) + " \"" + t.name + "\", where the loader's stores then fault",
             "section header", s.header_off + sec_off_raw_size);
    }
  }
}

namespace {

void check_written_section(const Image &pe, const Section &s, const char *what) {
  if (!mapped_read_only(s)) return;
  size_t i = 0;
  while (i < pe.sections.size() && &pe.sections[i] != &s) ++i;
  fail("PE section " + std::to_string(i) + " \"" + s.name + "\" holds " + what +
           ", which the loader writes, but may be executed and not written (Characteristics " + hex(s.flags) +
           "): AAVMF maps it read-only and the loader's stores fault",
       "section header", s.header_off + sec_off_flags);
}

} // namespace

void check_written_sections(const Image &img, uint64_t record, uint64_t header) {
  if (const Section *own = section_at_rva(img, record))
    check_written_section(img, *own, "the image-info record (the loader's own data)");
  if (const Section *boot = section_at_rva(img, header))
    check_written_section(img, *boot, "the boot image (its module header)");
}

const Section *section_at_rva(const Image &img, uint64_t rva) {
  for (const Section &s : img.sections)
    if (rva >= s.rva && rva - s.rva < s.vsize) return &s;
  return nullptr;
}

namespace {

// The bytes of a section the firmware copies from the file.
uint64_t loaded_raw(const Section &s) { return std::min(s.raw_size, s.vsize); }

} // namespace

uint64_t loaded_extent(const Image &img) {
  uint64_t end = img.size_of_headers;
  for (const Section &s : img.sections)
    if (const uint64_t n = loaded_raw(s)) end = std::max(end, uint64_t(s.rva) + n);
  return std::min<uint64_t>(end, img.size_of_image);
}

void load_into(const Image &img, const uint8_t *file, uint8_t *dest) {
  std::memcpy(dest, file, img.size_of_headers);
  for (const Section &s : img.sections)
    if (const uint64_t n = loaded_raw(s)) std::memcpy(dest + s.rva, file + s.raw_ptr, n);
}

bool loads_in_place(const Image &img, const uint8_t *file, size_t size) {
  // The ranges the firmware fills from the file, each from the same offset.
  std::vector<std::pair<uint64_t, uint64_t>> loaded{{0, img.size_of_headers}};
  for (const Section &s : img.sections) {
    const uint64_t n = loaded_raw(s);
    if (!n) continue;
    if (s.raw_ptr != s.rva) return false;
    loaded.emplace_back(s.rva, s.rva + n);
  }
  std::sort(loaded.begin(), loaded.end());
  // Everything else of the file's first SizeOfImage bytes must be zero.
  const uint64_t end = std::min<uint64_t>(size, img.size_of_image);
  uint64_t at = 0;
  auto zero_up_to = [&](uint64_t to) {
    for (to = std::min(to, end); at < to; ++at)
      if (file[at]) return false;
    return true;
  };
  for (const auto &r : loaded) {
    if (!zero_up_to(r.first)) return false;
    at = std::max(at, r.second);
  }
  return zero_up_to(end);
}

bool rva_to_offset(const Image &img, uint64_t rva, uint64_t len, uint64_t *off) {
  for (const Section &s : img.sections) {
    // Counts only bytes that are both in the file and loaded: vsize 0x1234 with raw_size 0x1400
    // gives 0x1234, leaving out the padding. A vsize of 0 stands for raw_size.
    uint64_t avail = std::min(s.vsize ? s.vsize : s.raw_size, s.raw_size);
    if (rva >= s.rva && rva - s.rva <= avail && len <= avail - (rva - s.rva)) {
      *off = s.raw_ptr + (rva - s.rva);
      return true;
    }
  }
  return false;
}

// The result points into img.sections and is valid only as long as that vector is unchanged. An
// offset in a section's file padding yields null.
const Section *section_at_offset(const Image &img, uint64_t off, uint64_t len) {
  for (const Section &s : img.sections) {
    uint64_t avail = std::min(s.vsize ? s.vsize : s.raw_size, s.raw_size);
    if (off >= s.raw_ptr && off - s.raw_ptr <= avail && len <= avail - (off - s.raw_ptr))
      return &s;
  }
  return nullptr;
}

// Word by word with the carry folded back in after every addition, the
// sum is 0 only if every word is 0 and otherwise lands on the one value in
// [1, 0xffff] congruent to the plain sum modulo 0xffff. So the plain sum,
// folded once at the end, gives the same result and can be taken in
// pieces and in any order.
uint64_t word_sum(const uint8_t *data, size_t size) {
  // Eight bytes at a time: the four words go pairwise into the two 32-bit
  // halves of an accumulator, which 16384 rounds cannot overflow.
  constexpr uint64_t lanes = 0x0000ffff0000ffffull;
  uint64_t total = 0;
  size_t i = 0;
  const size_t quads = size / 8;
  while (i < quads) {
    const size_t n = std::min<size_t>(quads - i, 16384);
    const uint8_t *p = data + 8 * i;
    uint64_t acc = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t x = fmt::rd64(p + 8 * k);
      // The two masks pick words 0 and 2, then 1 and 3. Each half grows by at most 2 * 0xffff =
      // 0x1fffe per round, so by 0x7fff8000 in 16384 rounds.
      acc += (x & lanes) + ((x >> 16) & lanes);
    }
    total += (acc & 0xffffffffu) + (acc >> 32);
    i += n;
  }
  // Adds the up to 7 bytes left over. Of 11 bytes, the word at 8 is read whole and byte 10 counts
  // as a low byte.
  for (size_t j = 8 * quads; j < size; j += 2)
    total += j + 1 < size ? fmt::rd16(data + j) : data[j];
  return total;
}

uint32_t checksum_from_sum(uint64_t s, uint64_t file_size) {
  // Shifting by one keeps a nonzero sum from folding to 0: 0xffff stays 0xffff, and 0x10000
  // becomes 1.
  uint64_t folded = s == 0 ? 0 : (s - 1) % 0xffff + 1;
  return uint32_t(folded + file_size);
}

uint64_t word_sum_without_checksum(const std::vector<uint8_t> &f, size_t checksum_off) {
  uint64_t s = word_sum(f.data(), f.size());
  // The field counts as zero; at an odd offset (a malformed header) it
  // straddles words and has always been counted as it stands.
  for (size_t i = checksum_off; checksum_off % 2 == 0 && i < checksum_off + 4 && i < f.size(); i += 2)
    s -= uint32_t(f[i]) | (i + 1 < f.size() ? uint32_t(f[i + 1]) << 8 : 0);
  return s;
}

uint32_t checksum(const std::vector<uint8_t> &f, size_t checksum_off) {
  return checksum_from_sum(word_sum_without_checksum(f, checksum_off), f.size());
}

uint32_t add_section_header(std::vector<uint8_t> &f, const char *name, uint32_t flags, uint64_t size,
                            uint64_t *raw_size) {
  Image img = parse(f);
  // The new header goes behind the last one; it must not run into the
  // headers' end or the first section's raw data.
  uint64_t room_end = img.size_of_headers;
  for (const Section &s : img.sections)
    if (s.raw_size)
      room_end = std::min<uint64_t>(room_end, s.raw_ptr);
  uint64_t new_hdr = img.table_off + img.sections.size() * section_header_size;
  if (new_hdr + section_header_size > room_end)
    throw bimg::Input_error("loader stub: no room for one more section header: the section table at " +
                            hex(img.table_off) + " holds " + std::to_string(img.sections.size()) +
                            " entries and the next one would end at " +
                            hex(new_hdr + section_header_size) + ", past " + hex(room_end) +
                            " (end of headers / first section data)");
  for (size_t i = new_hdr; i < new_hdr + section_header_size; ++i)
    if (f[i] != 0)
      throw bimg::Input_error("loader stub: the slot for a new section header at " + hex(new_hdr) +
                              " is not zero");
  uint64_t end = std::max<uint64_t>(f.size(), img.size_of_image);
  for (const Section &s : img.sections)
    end = std::max<uint64_t>({end, uint64_t(s.rva) + s.vsize, uint64_t(s.raw_ptr) + s.raw_size});
  if (!img.file_align || (img.file_align & (img.file_align - 1)))
    throw bimg::Input_error("loader stub: PE FileAlignment " + hex(img.file_align) + " at offset " +
                            hex(img.opt_off + opt_off_file_align) +
                            " is not a power of two: no file offset for the boot image's section follows from it");
  uint64_t at = align_up(end, std::max<uint64_t>(4096, img.section_align));
  at = align_up(at, img.file_align);
  uint64_t raw = align_up(size, img.file_align);
  if (at + raw > 0xffffffffull)
    throw bimg::Input_error("image would exceed 4 GiB, the limit of a PE file");
  f.resize(at, 0);

  uint8_t *h = &f[new_hdr];
  std::memset(h, 0, section_header_size);
  std::memcpy(h, name, strnlen(name, 8));
  fmt::wr32(h + sec_off_vsize, uint32_t(size));
  fmt::wr32(h + sec_off_rva, uint32_t(at));
  fmt::wr32(h + sec_off_raw_size, uint32_t(raw));
  fmt::wr32(h + sec_off_raw_ptr, uint32_t(at));
  fmt::wr32(h + sec_off_flags, flags);
  fmt::wr16(&f[img.coff_off + coff_off_nsections], uint16_t(img.sections.size() + 1));
  uint8_t *o = &f[img.opt_off];
  fmt::wr32(o + opt_off_size_of_image, uint32_t(align_up(at + size, img.section_align)));
  fmt::wr32(o + opt_off_size_of_idata, uint32_t(fmt::rd32(o + opt_off_size_of_idata) + raw));
  *raw_size = raw;
  return uint32_t(at);
}

uint32_t append_section(std::vector<uint8_t> &f, const char *name, uint32_t flags,
                        const std::vector<uint8_t> &data) {
  uint64_t raw = 0;
  const uint32_t at = add_section_header(f, name, flags, data.size(), &raw);
  // The file now ends exactly at the new section's start, so appending puts the data at its
  // raw_ptr.
  f.insert(f.end(), data.begin(), data.end());
  f.resize(at + raw, 0);
  // parse needs the data and padding in place: before that, a non-empty section's raw range would
  // run past the file's end and make it throw.
  const size_t ck = parse(f).opt_off + opt_off_checksum;
  fmt::wr32(&f[ck], checksum(f, ck));
  return at;
}

} // namespace pe
