#include "formats/boot_image_build.h"

#include "formats/info_record.h"

#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
#include "formats/boot_limits.h"
#include "formats/format_error.h"
#include "formats/lz4_codec.h"
#include "formats/md5.h"
#include "formats/pe_image.h"

#include <algorithm>
#include <cstring>

namespace bimg {

namespace {

// Rounds v up to a multiple of a, which must not be 0: with a = 8, 13 gives 16 and 16 stays 16.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Little-endian, in the width that code selects: 300 with code 1 becomes 2c 01. The code must be
// wide enough for v, because higher bytes are dropped silently.
void put_len(std::vector<uint8_t> &out, uint64_t v, uint8_t code) {
  for (unsigned i = 0; i < attr_len_width(code); ++i)
    out.push_back(uint8_t(v >> (8 * i)));
}

void put_string(std::vector<uint8_t> &out, const std::string &s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

std::string module_label(size_t i, const Module_spec &m) {
  return "module " + std::to_string(i) + " ('" + m.name + "')";
}

} // namespace

namespace {

std::vector<uint64_t> data_sizes(const Payload_spec &spec) {
  std::vector<uint64_t> sizes;
  for (const Module_spec &m : spec.modules)
    sizes.push_back(m.data.size());
  return sizes;
}

void check_spec(const Payload_spec &spec, const std::vector<uint64_t> &sizes) {
  if (sizes.size() != spec.modules.size())
    throw Input_error("internal: " + std::to_string(sizes.size()) + " module sizes for " +
                      std::to_string(spec.modules.size()) + " modules");
  if (spec.loader_cmdline.find('\0') != std::string::npos)
    throw Input_error("the loader command line contains a NUL byte");
  if (spec.modules.empty())
    throw Input_error("no modules given: an image needs at least a kernel");
  check_module_count(spec.modules.size());
  int first_core = -1;
  for (size_t i = 0; i < spec.modules.size(); ++i) {
    const Module_spec &m = spec.modules[i];
    if (m.kind > 3)
      throw Input_error(module_label(i, m) + ": kind " + std::to_string(m.kind) + " is not 0-3");
    if (m.name.find('\0') != std::string::npos)
      throw Input_error("module " + std::to_string(i) + ": the name contains a NUL byte");
    if (m.cmdline.find('\0') != std::string::npos)
      throw Input_error(module_label(i, m) + ": the command line contains a NUL byte");
    if (sizes[i] == 0)
      throw Input_error(module_label(i, m) + " is empty; modules must not have zero size");
    if (sizes[i] > limits.module_size)
      throw Input_error(module_label(i, m) + " is larger than 4 GiB - 1 bytes");
    if (m.compression != Compression_none && m.compression != Compression_lz4)
      throw Input_error(module_label(i, m) + ": compression " + std::to_string(m.compression) +
                        " is no form the loader decodes");
    if (m.compression == Compression_lz4 && m.usize == 0)
      throw Input_error(module_label(i, m) + ": a compressed module must decode to at least one byte");
    if (m.compression == Compression_lz4 && m.usize > limits.module_size)
      throw Input_error(module_label(i, m) + " decodes to more than 4 GiB - 1 bytes");
    if (m.kind >= 1 && m.kind <= 3 && first_core < 0)
      first_core = int(i);
  }
  if (first_core < 0 || std::none_of(spec.modules.begin(), spec.modules.end(),
                                     [](const Module_spec &m) { return m.kind == 1; }))
    throw Input_error("no kernel module given");
  if (spec.modules[first_core].kind != 1)
    throw Input_error(module_label(first_core, spec.modules[first_core]) +
                      " comes before the kernel: the kernel must be the first of kernel, root "
                      "pager and root task");
}

} // namespace

void check_module_count(size_t n) {
  if (n > limits.modules)
    throw Input_error(std::to_string(n) + " modules given; the loader takes at most " +
                      std::to_string(limits.modules));
}

void check_payload_spec(const Payload_spec &spec) { check_spec(spec, data_sizes(spec)); }

bool compress_module(Module_spec &m, int level) {
  std::vector<uint8_t> frame = lz4_compress(m.data.data(), m.data.size(), level);
  if (frame.size() >= m.data.size())
    return false;
  m.usize = m.data.size();
  m.data = std::move(frame);
  m.compression = Compression_lz4;
  return true;
}

std::vector<uint8_t> encode_attrs(const std::vector<Attr> &attrs) {
  std::vector<uint8_t> out(attr_magic, attr_magic + 4);
  for (const Attr &a : attrs) {
    // A 5-byte key with a 300-byte value gets the width codes 0 and 1: descriptor 0x84, then the
    // lengths 05 and 2c 01.
    uint8_t kc = attr_width_code(a.key.size()), vc = attr_width_code(a.value.size());
    out.push_back(uint8_t(attr_entry_follows | kc | (vc << 2)));
    put_len(out, a.key.size(), kc);
    put_len(out, a.value.size(), vc);
    out.insert(out.end(), a.key.begin(), a.key.end());
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  // Bit 7 is clear, so the reader stops here. Without attributes the whole block is five bytes,
  // ATTR and this 0.
  out.push_back(0);
  return out;
}

namespace {

// The payload up to the first module's data, its layout, and where each
// module's checksum text goes (a placeholder of the right length for now).
struct Payload_plan {
  std::vector<uint8_t> meta;
  Payload_layout layout;
  std::vector<uint64_t> md5_text, md5_comp_text;
};

Payload_plan plan_payload(const Payload_spec &spec, const std::vector<uint64_t> &sizes) {
  check_spec(spec, sizes);
  const size_t n = spec.modules.size();
  Payload_plan plan;
  Payload_layout &L = plan.layout;
  std::vector<uint8_t> &out = plan.meta;
  out = encode_attrs(spec.image_attrs);
  out.resize(align_up(out.size(), 8), 0);

  L.header = out.size();
  out.resize(L.header + header_size + n * record_size, 0);
  uint8_t *h = &out[L.header];
  std::memcpy(h, header_marker, marker_size);
  fmt::wr64(h + hdr_off_count, n);
  fmt::wr64(h + hdr_off_records, header_size);
  for (size_t i = 0; i < n; ++i)
    L.records.push_back(L.header + header_size + i * record_size);

  // String area: loader command line, then per record name, command line,
  // both checksum texts; no gaps.
  L.strings = out.size();
  fmt::wr64(&out[L.header + hdr_off_cmdline], out.size() - L.header);
  put_string(out, spec.loader_cmdline);
  const std::string empty_md5 = md5_hex_empty();
  for (size_t i = 0; i < n; ++i) {
    const Module_spec &m = spec.modules[i];
    const uint64_t r = L.records[i];
    auto field = [&](unsigned off, const std::string &s) {
      fmt::wr64(&out[r + off], out.size() - r);
      put_string(out, s);
    };
    field(rec_off_name, m.name);
    field(rec_off_cmdline, m.cmdline);
    // Stored as it is: the compressed form's text is the MD5 of empty
    // input; else the frame's, filled in with the other.
    plan.md5_comp_text.push_back(m.compression == Compression_none ? 0 : out.size());
    field(rec_off_md5_comp, empty_md5);
    plan.md5_text.push_back(out.size());
    field(rec_off_md5, empty_md5);   // same length as every checksum text
  }
  L.strings_end = out.size();

  // Module attribute blocks behind the strings, each 8-byte aligned.
  for (size_t i = 0; i < n; ++i) {
    const Module_spec &m = spec.modules[i];
    if (m.attrs.empty()) {
      L.attrs.push_back(0);
      continue;
    }
    out.resize(align_up(out.size(), 8), 0);
    L.attrs.push_back(out.size());
    fmt::wr64(&out[L.records[i] + rec_off_attrs], out.size() - L.records[i]);
    std::vector<uint8_t> a = encode_attrs(m.attrs);
    out.insert(out.end(), a.begin(), a.end());
  }

  // The data: page-aligned, in module order; meta stops at the first.
  uint64_t end = out.size();
  for (size_t i = 0; i < n; ++i) {
    const Module_spec &m = spec.modules[i];
    end = align_up(end, module_align);
    const uint64_t r = L.records[i];
    uint8_t *rec = &out[r];
    std::memcpy(rec, record_marker, marker_size);
    fmt::wr64(rec + rec_off_flags, (m.kind & kind_mask) | compression_flags(m.compression));
    fmt::wr64(rec + rec_off_data, end - r);
    fmt::wr32(rec + rec_off_size, uint32_t(sizes[i]));
    fmt::wr32(rec + rec_off_usize, uint32_t(m.compression == Compression_none ? sizes[i] : m.usize));
    L.data.push_back(end);
    if (i == 0)
      out.resize(end, 0);
    end += sizes[i];
  }
  L.size = end;
  return plan;
}

// md5s and the word sum of the modules held in spec.
void module_sums(const Payload_spec &spec, std::vector<std::string> &md5s, uint64_t &sum) {
  sum = 0;
  for (const Module_spec &m : spec.modules) {
    md5s.push_back(md5_hex(m.data.data(), m.data.size()));
    // Sums taken per module can simply be added because each module starts on a 4 KiB boundary,
    // which keeps the file's 16-bit words in step with the module's own.
    sum += pe::word_sum(m.data.data(), m.data.size());
  }
}

// The whole file from a plan and the modules' data.
std::vector<uint8_t> assemble(File_plan &plan, const Payload_spec &spec) {
  std::vector<std::string> md5s;
  uint64_t sum = 0;
  module_sums(spec, md5s, sum);
  // Has to run before head is moved out of plan, since it writes into head.
  finish_file(plan, md5s, sum);
  std::vector<uint8_t> f = std::move(plan.head);
  f.reserve(plan.size);
  for (size_t i = 0; i < spec.modules.size(); ++i) {
    f.resize(plan.data[i], 0);
    f.insert(f.end(), spec.modules[i].data.begin(), spec.modules[i].data.end());
  }
  // A loader file reaches to the end of its section's raw data, which may lie behind the last
  // module's last byte.
  f.resize(plan.size, 0);
  return f;
}

} // namespace

File_plan plan_payload_file(const Payload_spec &spec, const std::vector<uint64_t> &sizes) {
  Payload_plan pp = plan_payload(spec, sizes);
  File_plan plan;
  plan.head = std::move(pp.meta);
  plan.size = pp.layout.size;
  plan.data = pp.layout.data;
  plan.md5_text = pp.md5_text;
  plan.md5_comp_text = pp.md5_comp_text;
  plan.layout.payload = pp.layout;
  return plan;
}

void finish_file(File_plan &plan, const std::vector<std::string> &md5s, uint64_t data_word_sum) {
  if (md5s.size() != plan.md5_text.size())
    throw Input_error("internal: " + std::to_string(md5s.size()) + " checksums for " +
                      std::to_string(plan.md5_text.size()) + " modules");
  for (size_t i = 0; i < md5s.size(); ++i) {
    if (md5s[i].size() != md5_hex_empty().size())
      throw Input_error("internal: checksum text '" + md5s[i] + "' has the wrong length");
    std::memcpy(&plan.head[plan.md5_text[i]], md5s[i].data(), md5s[i].size());
    if (plan.md5_comp_text[i]) std::memcpy(&plan.head[plan.md5_comp_text[i]], md5s[i].data(), md5s[i].size());
  }
  if (!plan.is_pe)
    return;
  // Everything behind head is module data and zeros.
  const uint64_t sum = pe::word_sum_without_checksum(plan.head, plan.checksum_off) + data_word_sum;
  fmt::wr32(&plan.head[plan.checksum_off], pe::checksum_from_sum(sum, plan.size));
}

std::vector<uint8_t> build_payload(const Payload_spec &spec, Payload_layout *layout) {
  File_plan plan = plan_payload_file(spec, data_sizes(spec));
  if (layout)
    *layout = plan.layout.payload;
  return assemble(plan, spec);
}

uint64_t loader_part_end(const std::vector<pe::Section> &sections, bool loaded) {
  uint64_t end = ~0ull;
  for (const pe::Section &s : sections)
    if (s.name == payload_section_name) end = std::min<uint64_t>(end, loaded ? s.rva : s.raw_ptr);
  return end;
}

uint64_t find_info_record(const std::vector<uint8_t> &f, bool damaged, uint64_t limit) {
  return find_info_record(f.data(), f.size(), damaged, limit);
}

uint64_t find_info_record(const uint8_t *f, size_t size, bool damaged, uint64_t limit) {
  auto fail = [&](const std::string &msg) -> uint64_t {
    // The same finding is unusable input when building from a stub, but damage when parsing a
    // finished image, hence the two exception types.
    if (damaged)
      throw Damaged_image(msg);
    throw Input_error(msg);
  };
  const Info_records found = find_info_records(f, size, limit);
  if (found.count == 0)
    return fail("no image-info record (marker \"" + std::string(info_marker) + "\") in the loader file");
  if (found.count > 1)
    return fail(std::to_string(found.count) + " image-info record markers in the loader file (first at " +
                hex(found.first) + "); there must be exactly one");
  return found.first;
}

namespace {

// The stub checked as build_image takes one, its image-info record found
// (L.info_offset, L.loader_end); the PE image parsed.
pe::Image checked_stub(const std::vector<uint8_t> &f, Image_layout &L) {
  pe::Image img;
  try {
    img = pe::parse(f);
  } catch (const Damaged_image &e) {
    throw Input_error(std::string("loader stub: ") + e.what(), e.field(), e.offset());
  }
  if (img.dirs.size() > pe::dir_certificates && img.dirs[pe::dir_certificates].size != 0)
    throw Input_error("loader stub is signed (certificate table present); sign the built image instead");
  try {
    // What a firmware would not load, the build refuses before the board does.
    pe::check_loadable(img, f.size());
    pe::check_firmware_loads(img, f.size());
  } catch (const Damaged_image &e) {
    throw Input_error(std::string("loader stub: ") + e.what(), e.field(), e.offset());
  }
  if (img.image_base != 0)
    throw Input_error("loader stub: ImageBase is " + hex(img.image_base) + "; the loader is linked at 0");

  L.info_offset = find_info_record(f, false);
  const pe::Section *s = pe::section_at_offset(img, L.info_offset, info_size);
  if (!s)
    throw Input_error("loader stub: the image-info record at " + hex(L.info_offset) +
                      " is not inside the loaded part of a section");
  if (s->raw_ptr != s->rva)
    throw Input_error("loader stub: section '" + s->name + "' holding the image-info record has file offset " +
                      hex(s->raw_ptr) + " but RVA " + hex(s->rva) + "; they must be equal");
  try {
    // The boot image goes into a section of the build's own (no header yet).
    pe::check_written_sections(img, L.info_offset, ~0ull);
  } catch (const Damaged_image &e) {
    throw Input_error(std::string("loader stub: ") + e.what(), e.field(), e.offset());
  }
  for (unsigned i = info_marker_size; i < info_size; ++i)
    if (f[L.info_offset + i] != 0)
      throw Input_error("loader stub: the image-info record at " + hex(L.info_offset) +
                        " is already filled (byte " + hex(i) +
                        " is not zero); build from an unprocessed stub");
  L.loader_end = img.size_of_image;
  return img;
}

} // namespace

File_plan plan_image(const std::vector<uint8_t> &stub, const Payload_spec &spec,
                     const std::vector<uint64_t> &sizes) {
  File_plan plan;
  Image_layout &L = plan.layout;
  std::vector<uint8_t> f = stub;
  const pe::Image img = checked_stub(f, L);

  Payload_plan pp = plan_payload(spec, sizes);
  L.payload = pp.layout;
  uint64_t raw = 0;
  L.payload_rva = pe::add_section_header(f, payload_section_name, pe::scn_idata | pe::scn_read | pe::scn_write,
                                         pp.layout.size, &raw);

  // Fill the record; the checksum, which covers it, comes last (finish_file).
  fill_info_record(&f[L.info_offset], L.loader_end, L.payload_rva, L.payload_rva + L.payload.header, L.payload_rva);
  plan.is_pe = true;
  plan.checksum_off = img.opt_off + pe::opt_off_checksum;
  plan.size = L.payload_rva + raw;
  for (uint64_t d : pp.layout.data)
    plan.data.push_back(L.payload_rva + d);
  for (uint64_t t : pp.md5_text)
    plan.md5_text.push_back(L.payload_rva + t);
  for (uint64_t t : pp.md5_comp_text)
    plan.md5_comp_text.push_back(t ? L.payload_rva + t : 0);
  f.insert(f.end(), pp.meta.begin(), pp.meta.end());
  plan.head = std::move(f);
  return plan;
}

std::vector<uint8_t> build_image(const std::vector<uint8_t> &stub, const Payload_spec &spec,
                                 Image_layout *layout) {
  File_plan plan = plan_image(stub, spec, data_sizes(spec));
  if (layout)
    *layout = plan.layout;
  return assemble(plan, spec);
}

std::vector<uint8_t> wrap_payload(const std::vector<uint8_t> &stub, const uint8_t *payload, size_t size) {
  Image_layout L;
  std::vector<uint8_t> f = stub;
  const pe::Image img = checked_stub(f, L);
  uint64_t raw = 0;
  L.payload_rva = pe::add_section_header(f, payload_section_name, pe::scn_idata | pe::scn_read | pe::scn_write,
                                         size, &raw);
  uint64_t header = 0;
  if (View(payload, size).payload_header(&header)) header = 0;
  fill_info_record(&f[L.info_offset], L.loader_end, L.payload_rva, L.payload_rva + header, L.payload_rva);
  f.resize(L.payload_rva + raw, 0);
  if (size) std::memcpy(&f[L.payload_rva], payload, size);
  const size_t checksum_off = img.opt_off + pe::opt_off_checksum;
  fmt::wr32(&f[checksum_off], pe::checksum(f, checksum_off));
  return f;
}

} // namespace bimg
