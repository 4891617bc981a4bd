/*
 * Reads a boot image back into a Parsed_image and throws Damaged_image where its structure does
 * not hold. parse_image tells a bare payload from a loader file by the first bytes and finds the
 * module header, behind the attribute block in the one case and through the image-info record in
 * the other. parse_payload then handles both alike, with Reader and Attr_reader checking offsets
 * against the file's size before the bytes are used. Checksums are not compared while parsing;
 * check_module does that separately.
 */
#include "formats/boot_image_parse.h"

#include "formats/attr_block.h"
#include "formats/boot_image.h"
#include "formats/format_error.h"
#include "formats/md5.h"
#include "formats/pe_image.h"

#include <algorithm>
#include <cstring>

namespace bimg {

namespace {

// The file's bytes: a vector or a mapped file.
struct View {
  // Borrowed bytes: the caller keeps them alive, and indexing does no bounds check.
  const uint8_t *p;
  size_t n;
  size_t size() const { return n; }
  const uint8_t &operator[](size_t i) const { return p[i]; }
  const uint8_t *data() const { return p; }
};

struct Reader {
  View f;

  // Subtracts instead of adding so that a huge off or len cannot wrap. In a 100-byte file, 20
  // bytes at 90 fail because only 10 are left, while 0 bytes at 100 fit.
  bool fits(uint64_t off, uint64_t len) const { return off <= f.size() && len <= f.size() - off; }

  void need(uint64_t off, uint64_t len, const std::string &what) const {
    if (!fits(off, len))
      throw Damaged_image(what + ": " + hex(len) + " bytes at offset " + hex(off) +
                          " run past the end of the file (size " + hex(f.size()) + ")",
                          what, off);
  }
  uint64_t u64(uint64_t off, const std::string &what) const {
    need(off, 8, what);
    return fmt::rd64(&f[off]);
  }
  uint32_t u32(uint64_t off, const std::string &what) const {
    need(off, 4, what);
    return fmt::rd32(&f[off]);
  }
  // base + rel, checked for wrap and bounds.
  uint64_t target(uint64_t base, uint64_t rel, uint64_t len, const std::string &field,
                  uint64_t field_off) const {
    // Unsigned addition wraps, so an offset near 2^64, in effect a negative one, gives t < base
    // and is refused. With len 0 a target at the very end of the file passes.
    uint64_t t = base + rel;
    if (t < base || !fits(t, len))
      throw Damaged_image(field + " at offset " + hex(field_off) + " = " + hex(rel) +
                          " points outside the file (size " + hex(f.size()) + ")",
                          field, field_off);
    return t;
  }
  std::string cstr(uint64_t off, const std::string &field, uint64_t field_off) const {
    // The range test comes first because the length given to memchr would wrap for an off beyond
    // the end.
    const void *nul = off < f.size() ? std::memchr(&f[off], 0, f.size() - off) : nullptr;
    if (!nul)
      throw Damaged_image(field + " at offset " + hex(field_off) + ": the string at " + hex(off) +
                          " has no terminating NUL inside the file",
                          field, field_off);
    return std::string(reinterpret_cast<const char *>(&f[off]),
                       static_cast<const uint8_t *>(nul) - &f[off]);
  }
  void marker(uint64_t off, const char *m, unsigned len, const std::string &what) const {
    // The length is passed in because some markers are stored without a NUL. The bounds check has
    // to precede memcmp.
    need(off, len, what);
    if (std::memcmp(&f[off], m, len) != 0)
      throw Damaged_image(what + ": marker at offset " + hex(off) + " is not \"" + std::string(m, len) + "\"",
                          what, off);
  }
};

// End of the attribute block at off (one past its end byte).
uint64_t attrs_end(const Reader &r, uint64_t off, const std::string &what, std::vector<Attr> *out) {
  r.marker(off, attr_magic, attr_magic_size, what);
  Attr_reader walk(r.f.data(), r.f.size(), off + attr_magic_size);
  Attr_entry e;
  // With out null the block is only measured. After the loop e describes the place where the walk
  // stopped, which supplies the number and offsets for the messages below.
  while (walk.next(&e))
    if (out)
      out->push_back({std::string(reinterpret_cast<const char *>(&r.f[e.key]), e.key_len),
                      std::string(reinterpret_cast<const char *>(&r.f[e.value]), e.value_len)});
  const std::string entry = what + " entry " + std::to_string(e.index);
  switch (walk.fault()) {
  case Attr_fault::None: break;
  // need repeats the bound that the walk found broken, so it throws here and in the next case, and
  // the break is not reached.
  case Attr_fault::Descriptor_outside: r.need(e.at, 1, entry + " descriptor"); break;
  case Attr_fault::Lengths_outside: r.need(e.at + 1, e.lengths_size, entry + " lengths"); break;
  case Attr_fault::Entry_outside:
    throw Damaged_image(entry + " at offset " + hex(e.at) + ": key length " + hex(e.key_len) +
                        " / value length " + hex(e.value_len) + " run past the end of the file");
  }
  return walk.end();
}

void parse_payload(const Reader &r, Parsed_image &img) {
  img.image_attrs.clear();
  attrs_end(r, img.payload, "image attribute block", &img.image_attrs);
  const uint64_t h = img.header;
  r.marker(h, header_marker, marker_size, "module header");
  r.need(h, header_size, "module header");
  uint64_t count64 = r.u64(h + hdr_off_count, "module count");
  uint64_t count = uint32_t(count64);   // the loader reads the low 32 bits
  // The loader would take 0x100000001 for 1 module, so set high bits are refused instead of
  // ignored. A count of 0 passes and yields no modules.
  if (count64 != count)
    throw Damaged_image("module count at offset " + hex(h + hdr_off_count) + " = " + hex(count64) +
                        " does not fit 32 bits");
  if (count > max_modules)
    throw Damaged_image("module count at offset " + hex(h + hdr_off_count) + " = " +
                        std::to_string(count) + ": the loader takes at most " +
                        std::to_string(max_modules));
  uint64_t cl = r.target(h, r.u64(h + hdr_off_cmdline, "header"), 1, "loader command line offset",
                         h + hdr_off_cmdline);
  img.loader_cmdline = r.cstr(cl, "loader command line offset", h + hdr_off_cmdline);
  // Length 0, because without modules the table is empty and may start at the very end of the
  // file. The loop checks each record's own range.
  uint64_t first = r.target(h, r.u64(h + hdr_off_records, "header"), 0, "first record offset",
                            h + hdr_off_records);
  // Comparing remainders tests the distance from the header, not the file offset: a header at 8
  // and a first record at 0x40 pass.
  if (first % 8 != h % 8)
    throw Damaged_image("first record offset at offset " + hex(h + hdr_off_records) +
                        " is not a multiple of 8");
  for (unsigned i = 0; i < count; ++i) {
    Parsed_module m;
    m.index = i;
    m.record = first + uint64_t(i) * record_size;
    const uint64_t rec = m.record;
    const std::string what = "module " + std::to_string(i) + " record";
    r.need(rec, record_size, what);
    r.marker(rec, record_marker, marker_size, what);
    m.flags = r.u64(rec + rec_off_flags, what);
    m.kind = unsigned(m.flags & kind_mask);
    m.size = r.u32(rec + rec_off_size, what);
    m.usize = r.u32(rec + rec_off_usize, what);
    const std::string mod = "module " + std::to_string(i) + ": ";
    if (m.size == 0)
      throw Damaged_image(mod + "data size at offset " + hex(rec + rec_off_size) + " is 0");
    // Needs m.size, read above, because the data's whole range is checked and not just its start.
    m.data = r.target(rec, r.u64(rec + rec_off_data, what), m.size, mod + "data offset", rec + rec_off_data);
    // String offsets count from the record, not from the module header. The one byte asked for is
    // the least a string takes, its NUL.
    auto str = [&](unsigned off, const char *field) {
      std::string f = mod + field;
      uint64_t s = r.target(rec, r.u64(rec + off, what), 1, f, rec + off);
      return r.cstr(s, f, rec + off);
    };
    m.name = str(rec_off_name, "name offset");
    m.cmdline = str(rec_off_cmdline, "command line offset");
    m.md5_compressed = str(rec_off_md5_comp, "compressed checksum offset");
    m.md5 = str(rec_off_md5, "checksum offset");
    uint64_t ao = r.u64(rec + rec_off_attrs, what);
    // 0 means no block. Any other offset must lie inside the file, even if no magic is found
    // there.
    if (ao != 0) {
      uint64_t a = r.target(rec, ao, 0, mod + "attribute block offset", rec + rec_off_attrs);
      // As the loader sees it: a block without the magic is absent.
      if (a <= r.f.size() && has_attr_magic(&r.f[a], r.f.size() - a)) {
        m.has_attrs = true;
        m.attrs = a;
        attrs_end(r, a, mod + "attribute block", &m.attr_list);
      }
    }
    img.modules.push_back(m);
  }
}

} // namespace

std::vector<Attr> parse_attrs(const std::vector<uint8_t> &file, uint64_t off, const std::string &what) {
  std::vector<Attr> out;
  attrs_end(Reader{View{file.data(), file.size()}}, off, what, &out);
  return out;
}

Parsed_image parse_image(const std::vector<uint8_t> &file) { return parse_image(file.data(), file.size()); }

Parsed_image parse_image(const uint8_t *data, size_t size) {
  const View f{data, size};
  Reader r{f};
  Parsed_image img;
  if (has_attr_magic(f.data(), f.size())) {
    // A bare payload: the module header follows the image attribute block
    // at the next 8-byte boundary.
    img.payload = 0;
    uint64_t e = attrs_end(r, 0, "image attribute block", nullptr);
    // The same rounding as in plan_payload: an empty block ends at 5, so the header is at 8.
    // parse_payload walks the block a second time to collect its entries.
    img.header = (e + 7) & ~7ull;
    parse_payload(r, img);
    return img;
  }
  if (f.size() < 2 || f[0] != 'M' || f[1] != 'Z')
    throw Damaged_image("not a boot image: offset 0x0 holds neither \"MZ\" (loader file) nor \"ATTR\" (payload)");
  img.is_pe = true;
  pe::Image pei = pe::parse(data, size);
  // Only the loader's own part is searched: a module may well contain the
  // marker text.
  uint64_t limit = f.size();
  // If several sections carry the name, the lowest raw offset sets the limit; if none does, the
  // whole file is searched.
  for (const pe::Section &s : pei.sections)
    if (s.name == payload_section_name)
      limit = std::min<uint64_t>(limit, s.raw_ptr);
  img.info = find_info_record(data, size, true, limit);
  const uint64_t i = img.info;
  if (fmt::rd32(&f[i + info_off_processed]) == 0)
    throw Damaged_image("image-info record at " + hex(i) + ": post-processing mark at offset " +
                        hex(i + info_off_processed) + " is 0 (no payload was added)");
  // The builder writes 0 here. With another base the record's fields are addresses, and
  // subtracting base turns them into RVAs.
  uint64_t base = fmt::rd64(&f[i + info_off_base]);
  img.loader_end = fmt::rd64(&f[i + info_off_image_end]) - base;
  auto rva_field = [&](unsigned off, const char *field, uint64_t len) {
    uint64_t rva = fmt::rd64(&f[i + off]) - base;
    uint64_t fo;
    // An RVA of 0 counts as unset. len is the least that must be present: 4 bytes for the
    // attribute magic, the full header size for the module header.
    if (rva == 0 || !pe::rva_to_offset(pei, rva, len, &fo))
      throw Damaged_image(std::string("image-info record: ") + field + " at offset " + hex(i + off) +
                          " = " + hex(rva) + " is not inside a section of the file");
    return fo;
  };
  if (img.loader_end == 0)
    throw Damaged_image("image-info record: image end at offset " + hex(i + info_off_image_end) + " is 0");
  img.payload = rva_field(info_off_payload, "payload start", 4);
  img.header = rva_field(info_off_header, "module header offset", header_size);
  parse_payload(r, img);
  return img;
}

Module_check check_module(const std::vector<uint8_t> &file, const Parsed_module &m) {
  return check_module(file.data(), file.size(), m);
}

Module_check check_module(const uint8_t *f, size_t size, const Parsed_module &m) {
  // parse_image checked the range; a Parsed_module from elsewhere is not trusted.
  if (m.data > size || m.size > size - m.data)
    return {false, false};
  std::string sum = md5_hex(f + m.data, m.size);
  // Stored uncompressed (sizes equal): the "compressed" text is the MD5 of
  // empty input; otherwise the stored bytes are the compressed form.
  std::string comp = m.usize == m.size ? md5_hex_empty() : sum;
  // The first result is for the text of the stored bytes, the second for that of the compressed
  // form. The builder stores equal sizes, so its second text must be that of empty input.
  return {m.md5 == sum, m.md5_compressed == comp};
}

const char *kind_name(unsigned kind) {
  switch (kind) {
  case Kind_kernel: return "kernel";
  case Kind_vigil0: return "root-pager";
  case Kind_roottask: return "root-task";
  // Kind 0, and the values 4 to 7 that the three flag bits can also hold.
  default: return "module";
  }
}

} // namespace bimg
