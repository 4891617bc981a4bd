#include "formats/boot_image_parse.h"

#include "formats/attr_block.h"
#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
#include "formats/format_error.h"
#include "formats/lz4_codec.h"
#include "formats/md5.h"
#include "formats/pe_image.h"

#include <algorithm>
#include <cstring>

namespace bimg {

namespace {

[[noreturn]] void need(const View &v, const std::string &what, uint64_t off, uint64_t len) {
  throw Damaged_image(what + ": " + hex(len) + " bytes at offset " + hex(off) +
                          " run past the end of the file (size " + hex(v.size()) + ")",
                      what, off);
}

[[noreturn]] void bad_marker(const std::string &what, uint64_t off, const char *m, unsigned len) {
  throw Damaged_image(what + ": marker at offset " + hex(off) + " is not \"" + std::string(m, len) + "\"", what,
                      off);
}

// An attribute block's walk that stopped; what names the block.
[[noreturn]] void bad_attrs(const View &v, const Fault &f, const std::string &what) {
  const std::string entry = what + " entry " + std::to_string(f.entry.index);
  if (f.attr == Attr_fault::Descriptor_outside) need(v, entry + " descriptor", f.entry.at, 1);
  if (f.attr == Attr_fault::Lengths_outside) need(v, entry + " lengths", f.entry.at + 1, f.entry.lengths_size);
  throw Damaged_image(entry + " at offset " + hex(f.entry.at) + ": key length " + hex(f.entry.key_len) +
                          " / value length " + hex(f.entry.value_len) + " run past the end of the file",
                      entry, f.entry.at);
}

// The view's faults in the tools' words: every field with its file
// offset, and what it holds.
[[noreturn]] void damaged(const View &v, const Fault &f) {
  const std::string mod = "module " + std::to_string(f.record) + ": ";
  std::string field;
  switch (f.field) {
  case Field::None: break;
  case Field::Image_attrs: {
    const std::string what = "image attribute block";
    if (f.problem == Problem::Attributes) bad_attrs(v, f, what);
    if (f.problem == Problem::Marker) bad_marker(what, f.at, attr_magic, attr_magic_size);
    need(v, what, f.at, f.length);
  }
  case Field::Header:
    if (f.problem == Problem::Marker) bad_marker("module header", f.at, header_marker, marker_size);
    need(v, "module header", f.at, f.length);
  case Field::Header_count:
    if (f.problem == Problem::Count_wide)
      throw Damaged_image("module count at offset " + hex(f.at) + " = " + hex(f.value) + " does not fit 32 bits",
                          "module count", f.at);
    throw Damaged_image("module count at offset " + hex(f.at) + " = " + std::to_string(f.value) +
                            ": the loader takes at most " + std::to_string(limits.modules),
                        "module count", f.at);
  case Field::Header_cmdline: field = "loader command line offset"; break;
  case Field::Header_records:
    if (f.problem == Problem::Misaligned)
      throw Damaged_image("first record offset at offset " + hex(f.at) + " is not a multiple of 8",
                          "first record offset", f.at);
    field = "first record offset";
    break;
  case Field::Record: {
    const std::string what = "module " + std::to_string(f.record) + " record";
    if (f.problem == Problem::Marker) bad_marker(what, f.at, record_marker, marker_size);
    need(v, what, f.at, f.length);
  }
  case Field::Record_flags:
    throw Damaged_image(mod + "flags at offset " + hex(f.at) + " = " + hex(f.value) + ": compression " +
                            std::to_string(compression_of(f.value)) + " is no form the loader decodes",
                        mod + "flags", f.at);
  case Field::Record_size: throw Damaged_image(mod + "data size at offset " + hex(f.at) + " is 0", mod + "data size", f.at);
  case Field::Record_usize:
    if (f.problem == Problem::Zero_size)
      throw Damaged_image(mod + "uncompressed size at offset " + hex(f.at) + " is 0", mod + "uncompressed size",
                          f.at);
    throw Damaged_image(mod + "uncompressed size at offset " + hex(f.at) + " = " + hex(f.value) +
                            " differs from the data size of a module stored as it is",
                        mod + "uncompressed size", f.at);
  case Field::Record_data: field = mod + "data offset"; break;
  case Field::Record_name: field = mod + "name offset"; break;
  case Field::Record_cmdline: field = mod + "command line offset"; break;
  case Field::Record_md5_compressed: field = mod + "compressed checksum offset"; break;
  case Field::Record_md5: field = mod + "checksum offset"; break;
  case Field::Record_attrs:
    if (f.problem == Problem::Attributes) bad_attrs(v, f, mod + "attribute block");
    field = mod + "attribute block offset";
    break;
  }
  if (f.problem == Problem::Unterminated)
    throw Damaged_image(field + " at offset " + hex(f.at) + ": the string at " + hex(f.target) +
                            " has no terminating NUL inside the file",
                        field, f.at);
  throw Damaged_image(field + " at offset " + hex(f.at) + " = " + hex(f.value) + " points outside the file (size " +
                          hex(v.size()) + ")",
                      field, f.at);
}

std::string text(const View &v, uint64_t from, uint64_t rel) {
  Text t{0, 0};
  v.string(from, rel, &t);
  return std::string(v.chars(t), t.length);
}

// The entries of the attribute block whose first entry is at first (a
// block the view has walked).
std::vector<Attr> entries(const View &v, uint64_t first) {
  std::vector<Attr> out;
  Attr_reader walk(v.bytes(), v.size(), first);
  Attr_entry e;
  while (walk.next(&e))
    out.push_back({std::string(reinterpret_cast<const char *>(v.bytes() + e.key), e.key_len),
                   std::string(reinterpret_cast<const char *>(v.bytes() + e.value), e.value_len)});
  return out;
}

void parse_payload(const View &v, Parsed_image &img) {
  uint64_t end;
  if (const Fault f = v.image_attrs(img.payload, &end)) damaged(v, f);
  img.image_attrs = entries(v, img.payload + attr_magic_size);
  Header h{};
  if (const Fault f = v.header(img.header, Checks::Format, &h)) damaged(v, f);
  Extent extent;
  if (const Fault f = v.check(h, Checks::Format, &extent)) damaged(v, f);
  img.loader_cmdline = text(v, h.at, h.cmdline);
  for (unsigned i = 0; i < h.count; ++i) {
    const Record r = v.record(h, i);
    Parsed_module m;
    m.index = i;
    m.record = r.at;
    m.flags = r.flags;
    m.kind = r.kind;
    m.compression = r.compression;
    m.size = r.size;
    m.usize = r.usize;
    m.data = r.at + r.data;
    m.name = text(v, r.at, r.name);
    m.cmdline = text(v, r.at, r.cmdline);
    m.md5_compressed = text(v, r.at, r.md5_compressed);
    m.md5 = text(v, r.at, r.md5);
    uint64_t first;
    // As the loader sees it: a block without the magic is absent.
    if (v.record_attrs(r, &first)) {
      m.has_attrs = true;
      m.attrs = first - attr_magic_size;
      m.attr_list = entries(v, first);
    }
    img.modules.push_back(m);
  }
}

// The firmware loads of a section its raw data up to its VirtualSize, and
// nothing beyond SizeOfImage: the loader reads its boot image in what was
// loaded. A record, string, attribute block or module behind that end of
// the section holding the module header lies in the file but not on the
// board, which sees other bytes there.
void must_be_loaded(const uint8_t *data, const pe::Image &pei, const Parsed_image &img) {
  const pe::Section *s = pe::section_at_offset(pei, img.header, header_size);
  if (!s) return;   // rva_to_offset found it; a section elsewhere holds it as well
  uint64_t loaded = std::min(s->vsize ? s->vsize : s->raw_size, s->raw_size);
  loaded = std::min<uint64_t>(loaded, pei.size_of_image > s->rva ? pei.size_of_image - s->rva : 0);
  const uint64_t end = uint64_t(s->raw_ptr) + loaded;
  const View v(data, end);
  Header h{};
  Extent extent;
  Fault f = v.header(img.header, Checks::Format, &h);
  if (!f) f = v.check(h, Checks::Format, &extent);
  if (!f) return;
  try {
    damaged(v, f);
  } catch (const Damaged_image &e) {
    throw Damaged_image(e.field() + " at offset " + hex(e.offset()) + " names bytes beyond what the firmware loads of section '" +
                            s->name + "' (up to file offset " + hex(end) + ", its " +
                            (loaded < s->raw_size ? "VirtualSize" : "SizeOfRawData") + " or SizeOfImage)",
                        e.field(), e.offset());
  }
}

} // namespace

Parsed_image parse_image(const std::vector<uint8_t> &file) { return parse_image(file.data(), file.size()); }

Parsed_image parse_image(const uint8_t *data, size_t size) {
  const View v(data, size);
  Parsed_image img;
  if (has_attr_magic(data, size)) {
    // A bare payload: the module header follows the image attribute block
    // at the next 8-byte boundary.
    img.payload = 0;
    if (const Fault f = v.payload_header(&img.header)) damaged(v, f);
    parse_payload(v, img);
    return img;
  }
  if (size < 2 || data[0] != 'M' || data[1] != 'Z')
    throw Damaged_image("not a boot image: offset 0x0 holds neither \"MZ\" (loader file) nor \"ATTR\" (payload)",
                        "file type", 0);
  img.is_pe = true;
  pe::Image pei = pe::parse(data, size);
  // Only the loader's own part is searched: a module may well contain the
  // marker text.
  img.info = find_info_record(data, size, true, loader_part_end(pei.sections));
  const uint64_t i = img.info;
  const Info_record info = read_info_record(data + i);
  if (info.processed == 0)
    throw Damaged_image("image-info record at " + hex(i) + ": post-processing mark at offset " +
                            hex(i + info_off_processed) + " is 0 (no payload was added)",
                        "post-processing mark", i + info_off_processed);
  img.loader_end = info.image_end - info.base;
  auto rva_field = [&](unsigned off, uint64_t value, const char *field, uint64_t len) {
    uint64_t rva = value - info.base;
    uint64_t fo;
    if (rva == 0 || !pe::rva_to_offset(pei, rva, len, &fo))
      throw Damaged_image(std::string("image-info record: ") + field + " at offset " + hex(i + off) + " = " +
                              hex(rva) + " is not inside a section of the file",
                          std::string("image-info record: ") + field, i + off);
    return fo;
  };
  if (img.loader_end == 0)
    throw Damaged_image("image-info record: image end at offset " + hex(i + info_off_image_end) + " is 0",
                        "image-info record: image end", i + info_off_image_end);
  img.payload = rva_field(info_off_payload, info.payload, "payload start", 4);
  img.header = rva_field(info_off_header, info.header, "module header offset", header_size);
  parse_payload(v, img);
  must_be_loaded(data, pei, img);
  return img;
}
Module_check check_module(const std::vector<uint8_t> &file, const Parsed_module &m) {
  return check_module(file.data(), file.size(), m);
}

Module_check check_module(const uint8_t *f, size_t size, const Parsed_module &m) {
  Module_check c;
  // parse_image checked the range; a Parsed_module from elsewhere is not trusted.
  if (m.data > size || m.size > size - m.data)
    return c;
  std::string sum = md5_hex(f + m.data, m.size);
  // Stored as it is: the "compressed" text is the MD5 of empty input;
  // otherwise the stored bytes are the compressed form.
  std::string comp = m.compression == Compression_none ? md5_hex_empty() : sum;
  c.md5_ok = m.md5 == sum;
  c.md5_compressed_ok = m.md5_compressed == comp;
  if (m.compression != Compression_none) {
    const std::vector<uint8_t> decoded = module_bytes(f, size, m, &c.frame);
    if (c.frame_ok()) c.md5_decoded = md5_hex(decoded.data(), decoded.size());
  }
  return c;
}

std::vector<uint8_t> module_bytes(const uint8_t *f, size_t size, const Parsed_module &m, lz4::Result *fault) {
  *fault = lz4::Result{lz4::Fault::None, 0, 0};
  if (m.data > size || m.size > size - m.data) {
    *fault = lz4::Result{lz4::Fault::Truncated, 0, 0};
    return {};
  }
  const uint8_t *data = f + m.data;
  if (m.compression == Compression_none) return std::vector<uint8_t>(data, data + m.size);
  // A size the frame cannot reach takes no memory: the frame ends short.
  if (m.usize > lz4::max_decoded_size(m.size)) {
    *fault = lz4::Result{lz4::Fault::Too_short, 0, 0};
    lz4::Descriptor d;
    if (const lz4::Result r = lz4::read_descriptor(data, m.size, &d)) *fault = r;
    else if (d.has_content_size && d.content_size != 0 && d.content_size != m.usize)
      *fault = lz4::Result{lz4::Fault::Content_size, 6, 0};
    return {};
  }
  std::vector<uint8_t> out(m.usize);
  *fault = lz4_decode(data, m.size, out.data(), out.size(), lz4::Mode::Module);
  if (*fault) out.clear();
  return out;
}

const char *kind_name(unsigned kind) {
  switch (kind) {
  case Kind_kernel: return "kernel";
  case Kind_vigil0: return "root-pager";
  case Kind_roottask: return "root-task";
  default: return "module";
  }
}

} // namespace bimg
