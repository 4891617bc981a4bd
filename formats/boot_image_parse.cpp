#include "formats/boot_image_parse.h"

#include "formats/attr_block.h"
#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
#include "formats/format_error.h"
#include "formats/lz4_codec.h"
#include "formats/md5.h"
#include "formats/pe_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace bimg {

namespace {

// The bytes a parse reads and how its messages name them: a payload file,
// a loader file as it lies, or the image as the firmware loads it.
struct Span {
  const View &v;
  const char *name;        // "the file", "the loaded image"
  const char *size_name;   // "size", "SizeOfImage"

  std::string size() const { return std::string(size_name) + " " + hex(v.size()); }
};

Span file_span(const View &v) { return Span{v, "the file", "size"}; }

[[noreturn]] void need(const Span &s, const std::string &what, uint64_t off, uint64_t len) {
  throw Damaged_image(what + ": " + hex(len) + " bytes at offset " + hex(off) + " run past the end of " + s.name +
                          " (" + s.size() + ")",
                      what, off);
}

[[noreturn]] void bad_marker(const std::string &what, uint64_t off, const char *m, unsigned len) {
  throw Damaged_image(what + ": marker at offset " + hex(off) + " is not \"" + std::string(m, len) + "\"", what,
                      off);
}

// An attribute block's walk that stopped; what names the block.
[[noreturn]] void bad_attrs(const Span &s, const Fault &f, const std::string &what) {
  const std::string entry = what + " entry " + std::to_string(f.entry.index);
  if (f.attr == Attr_fault::Descriptor_outside) need(s, entry + " descriptor", f.entry.at, 1);
  if (f.attr == Attr_fault::Lengths_outside) need(s, entry + " lengths", f.entry.at + 1, f.entry.lengths_size);
  throw Damaged_image(entry + " at offset " + hex(f.entry.at) + ": key length " + hex(f.entry.key_len) +
                          " / value length " + hex(f.entry.value_len) + " run past the end of " + s.name,
                      entry, f.entry.at);
}

// The view's faults in the tools' words: every field with its offset, and
// what it holds.
[[noreturn]] void damaged(const Span &v, const Fault &f) {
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
                            " has no terminating NUL inside " + v.name,
                        field, f.at);
  throw Damaged_image(field + " at offset " + hex(f.at) + " = " + hex(f.value) + " points outside " + v.name + " (" +
                          v.size() + ")",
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

// The loader records the module information (from the module header to
// four bytes short of the furthest string's or attribute block's end) and
// every module's data as regions, none over another nor over its own image
// ([0, own_end) of a loader file: its code and data), and stops with
// "region overlap" where one is. (A module of one byte it does not record.)
void check_regions(const Parsed_image &img, uint64_t info_end, uint64_t own_end) {
  struct Range {
    uint64_t begin, last;   // inclusive, as the loader's regions
    std::string what;
    const Parsed_module *m;
  };
  std::vector<Range> ranges;
  if (info_end >= img.header + 4)
    ranges.push_back({img.header, info_end - 4, "the module information", nullptr});
  if (own_end)
    ranges.push_back({0, own_end - 1, "the loader's own image", nullptr});
  for (const Parsed_module &m : img.modules)
    if (m.size > 1) ranges.push_back({m.data, m.data + m.size - 1, "module " + std::to_string(m.index) + "'s data", &m});
  std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    const Range &a = ranges[i - 1], &b = ranges[i];
    if (b.begin > a.last) continue;
    if (!a.m && !b.m)   // the module information inside the loader's own image
      throw Damaged_image("module header at offset " + hex(img.header) + ": the module information [" +
                              hex(img.header) + ", " + hex(info_end) +
                              ") overlaps the loader's own image [0x0, " + hex(own_end) +
                              "): the loader stops with \"region overlap\"",
                          "module header", img.header);
    const Range &mod = b.m ? b : a, &other = b.m ? a : b;
    const std::string field = "module " + std::to_string(mod.m->index) + ": data offset";
    throw Damaged_image(field + " at offset " + hex(mod.m->record + rec_off_data) + ": its data [" + hex(mod.begin) +
                            ", " + hex(mod.last + 1) + ") overlaps " + other.what + " [" + hex(other.begin) + ", " +
                            hex(other.last + 1) + "): the loader stops with \"region overlap\"",
                        field, mod.m->record + rec_off_data);
  }
}

// Returns where what it read ends: the furthest byte behind the image
// attribute block, the header, the records, the strings, the attribute
// blocks and the modules' data.
uint64_t parse_payload(const Span &s, Parsed_image &img, uint64_t own_end = 0) {
  const View &v = s.v;
  uint64_t end;
  if (const Fault f = v.image_attrs(img.payload, &end)) damaged(s, f);
  img.image_attrs = entries(v, img.payload + attr_magic_size);
  Header h{};
  if (const Fault f = v.header(img.header, Checks::Format, &h)) damaged(s, f);
  Extent extent;
  if (const Fault f = v.check(h, Checks::Format, &extent)) damaged(s, f);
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
  check_regions(img, std::max(extent.strings_end, extent.attrs_end), own_end);
  uint64_t reach = std::max({end, h.at + header_size, v.record_at(h, h.count), extent.strings_end, extent.attrs_end});
  for (const Parsed_module &m : img.modules) reach = std::max(reach, m.data + m.size);
  return reach;
}

// size bytes of zeroed memory. SizeOfImage may be up to 4 GiB in a file of
// a few pages: anonymous pages are taken only where written (the file's
// bytes), and a large size is no large allocation on the heap.
std::shared_ptr<uint8_t> zeroed_pages(uint64_t size) {
  void *p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return std::shared_ptr<uint8_t>(static_cast<uint8_t *>(p),
                                  [size](uint8_t *q) { munmap(q, size ? size : 1); });
}

// A loader file's payload in the bytes of s, whose offsets are RVAs: the
// image-info record (searched in the loader's own part, before the
// payload's section at limit: a module may well contain the marker text),
// then the payload it points at.
uint64_t parse_loader(const Span &s, const pe::Image &pei, uint64_t limit, Parsed_image &img) {
  const View &v = s.v;
  img.info = find_info_record(v.bytes(), v.size(), true, limit);
  const uint64_t i = img.info;
  const Info_record info = read_info_record(v.bytes() + i);
  if (info.processed == 0)
    throw Damaged_image("image-info record at " + hex(i) + ": post-processing mark at offset " +
                            hex(i + info_off_processed) + " is 0 (no payload was added)",
                        "post-processing mark", i + info_off_processed);
  img.loader_end = info.image_end - info.base;
  auto rva_field = [&](unsigned off, uint64_t value, const char *field, uint64_t len) {
    const uint64_t rva = value - info.base;
    if (rva == 0 || !v.holds(rva, len))
      throw Damaged_image(std::string("image-info record: ") + field + " at offset " + hex(i + off) + " = " +
                              hex(rva) + " points outside " + s.name + " (" + s.size() + ")",
                          std::string("image-info record: ") + field, i + off);
    return rva;
  };
  if (img.loader_end == 0)
    throw Damaged_image("image-info record: image end at offset " + hex(i + info_off_image_end) + " is 0",
                        "image-info record: image end", i + info_off_image_end);
  img.payload = rva_field(info_off_payload, info.payload, "payload start", 4);
  img.header = rva_field(info_off_header, info.header, "module header offset", header_size);
  // The loader's own image ends with the section that holds the record.
  const pe::Section *own = pe::section_at_rva(pei, i);
  return parse_payload(s, img, own ? uint64_t(own->rva) + own->vsize : 0);
}

// The firmware loads of a section its raw data up to its VirtualSize (and
// nothing beyond SizeOfImage); behind that the loaded image is zero. A
// boot image that reaches (up to reach) behind the loaded part of the
// section holding its module header, where the file holds other bytes
// than those zeros, says one thing in the file and another on the board:
// damaged, naming the first field that leads there. file: the file's
// bytes; img.bytes: the loaded image.
void must_be_loaded(const uint8_t *file, size_t size, const pe::Image &pei, const Parsed_image &img, uint64_t reach) {
  const pe::Section *s = pe::section_at_rva(pei, img.header);
  if (!s) return;
  const uint64_t loaded = std::min(s->vsize, s->raw_size), end = uint64_t(s->rva) + loaded;
  if (reach <= end) return;
  const uint64_t from = uint64_t(s->raw_ptr) + loaded;
  const uint64_t to = std::min<uint64_t>(size, uint64_t(s->raw_ptr) + (reach - s->rva));
  bool differs = false;
  for (uint64_t at = from; at < to && !differs; ++at) differs = file[at] != 0;
  if (!differs) return;
  const View v(img.bytes, end);
  Header h{};
  Extent extent;
  Fault f = v.header(img.header, Checks::Format, &h);
  if (!f) f = v.check(h, Checks::Format, &extent);
  if (!f) return;
  try {
    damaged(Span{v, "the loaded image", "SizeOfImage"}, f);
  } catch (const Damaged_image &e) {
    throw Damaged_image(e.field() + " at offset " + hex(e.offset()) +
                            " names bytes beyond what the firmware loads of section '" + s->name +
                            "' (up to file offset " + hex(from) + ", its " +
                            (s->vsize < s->raw_size ? "VirtualSize" : "SizeOfRawData") +
                            "), where the file holds other bytes than the zeros the board reads",
                        e.field(), e.offset());
  }
}

} // namespace

Parsed_image parse_image(const std::vector<uint8_t> &file) { return parse_image(file.data(), file.size()); }

Parsed_image parse_image(const uint8_t *data, size_t size) {
  const View file(data, size);
  Parsed_image img;
  img.bytes = data;
  img.size = size;
  if (has_attr_magic(data, size)) {
    // A bare payload: the module header follows the image attribute block
    // at the next 8-byte boundary.
    img.payload = 0;
    if (const Fault f = file.payload_header(&img.header)) damaged(file_span(file), f);
    parse_payload(file_span(file), img);
    return img;
  }
  if (size < 2 || data[0] != 'M' || data[1] != 'Z')
    throw Damaged_image("not a boot image: offset 0x0 holds neither \"MZ\" (loader file) nor \"ATTR\" (payload)",
                        "file type", 0);
  img.is_pe = true;
  const pe::Image pei = pe::parse(data, size);
  // Only the loader's own part is searched: a module may well contain the
  // marker text.
  uint64_t limit = loader_part_end(pei.sections, true);
  try {
    pe::check_loadable(pei, size);
    pe::check_firmware_loads(pei, size);
  } catch (const Damaged_image &e) {
    // No firmware loads it as it is: what it holds is read from the file
    // as it lies (offsets as RVAs, as every image qvimage builds has them),
    // for inspect to show; if not even that reads, the fault is the reason.
    try {
      parse_loader(file_span(file), pei, limit, img);
    } catch (const Damaged_image &) {
      throw e;
    }
    img.load_fault = e;
    return img;
  }
  // What the loader reads: the image as loaded, SizeOfImage bytes. Where
  // the file holds them in place, from the file (the bytes past its end are
  // zero in the loaded image: a first reading that stays inside the file
  // reads the same); otherwise, or where that reading runs past the file's
  // end, from the image loaded into zeroed memory.
  // A firmware loads it, but the loader could not write its own data or
  // its boot image: the fault, beside what it reads.
  auto written = [&](Parsed_image &r) -> Parsed_image & {
    try {
      pe::check_written_sections(pei, r.info, r.header);
    } catch (const Damaged_image &e) {
      r.load_fault = e;
    }
    return r;
  };
  const uint64_t image_size = pei.size_of_image;
  // Behind what the firmware fills from the file the loaded image is zero:
  // no record there to search for.
  limit = std::min(limit, pe::loaded_extent(pei));
  if (pe::loads_in_place(pei, data, size)) {
    const View prefix(data, std::min<uint64_t>(size, image_size));
    try {
      Parsed_image in_file = img;
      in_file.size = prefix.size();
      const uint64_t reach = parse_loader(Span{prefix, "the loaded image", "SizeOfImage"}, pei, limit, in_file);
      must_be_loaded(data, size, pei, in_file, reach);
      return written(in_file);
    } catch (const Damaged_image &) {
      if (size >= image_size) throw;
    }
  }
  img.loaded_copy = zeroed_pages(image_size);
  uint8_t *copy = img.loaded_copy.get();
  pe::load_into(pei, data, copy);
  img.bytes = copy;
  img.size = image_size;
  img.in_place = pe::loads_in_place(pei, data, size);
  const View loaded(copy, image_size);
  const uint64_t reach = parse_loader(Span{loaded, "the loaded image", "SizeOfImage"}, pei, limit, img);
  must_be_loaded(data, size, pei, img, reach);
  return written(img);
}

Module_check check_module(const Parsed_image &img, const Parsed_module &m) {
  return check_module(img.bytes, img.size, m);
}

std::vector<uint8_t> module_bytes(const Parsed_image &img, const Parsed_module &m, lz4::Result *fault) {
  return module_bytes(img.bytes, img.size, m, fault);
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
  // Kind 0, and the values 4 to 7 that the three flag bits can also hold.
  default: return "module";
  }
}

} // namespace bimg
