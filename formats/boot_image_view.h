// The boot image read back, the same way by the loader, the tools and the
// tests: the image-info record, the module header, the records, their
// strings and attribute blocks. Freestanding and bounds-checked: a byte
// span in; the fields, or a Fault naming the field and its offset, out.
// Offsets are byte offsets into the span; the record and header fields
// that point somewhere count from their own structure, as stored.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/attr_block.h"
#include "formats/boot_image.h"
#include "formats/boot_limits.h"
#include "formats/le.h"

namespace bimg {

// ---- the image-info record ----
struct Info_record {
  uint32_t processed;   // non-zero once post-processing filled the record
  uint64_t base, image_end, payload, further, header, attrs;
};

inline Info_record read_info_record(const uint8_t *r) {
  return Info_record{fmt::rd32(r + info_off_processed), fmt::rd64(r + info_off_base),
                     fmt::rd64(r + info_off_image_end),  fmt::rd64(r + info_off_payload),
                     fmt::rd64(r + info_off_further),    fmt::rd64(r + info_off_header),
                     fmt::rd64(r + info_off_attrs)};
}

// The record as post-processing fills it: the marker and the mark, the
// constants of the fields the loader does not read, base 0 (the loader is
// linked at 0), no further address, and the other addresses as given.
inline void fill_info_record(uint8_t *r, uint64_t image_end, uint64_t payload, uint64_t header, uint64_t attrs) {
  for (unsigned i = 0; i < info_marker_size; ++i) r[i] = uint8_t(info_marker[i]);
  fmt::wr32(r + info_off_unused0, 0);
  fmt::wr32(r + info_off_processed, info_processed_value);
  fmt::wr64(r + info_off_unused1, info_unused1_value);
  fmt::wr64(r + info_off_base, 0);
  fmt::wr64(r + info_off_image_end, image_end);
  fmt::wr64(r + info_off_payload, payload);
  fmt::wr64(r + info_off_further, 0);
  fmt::wr64(r + info_off_header, header);
  fmt::wr64(r + info_off_attrs, attrs);
}

// The loader's relocation at start-up, in place: the base becomes the load
// address, and the image end, the payload and a further address that is
// not 0 move with it; the module header's offset stays. Answers the record
// as it is then.
inline Info_record relocate_info_record(uint8_t *r, uint64_t load) {
  Info_record i = read_info_record(r);
  const uint64_t delta = load - i.base;
  i.base = load;
  i.image_end += delta;
  i.payload += delta;
  fmt::wr64(r + info_off_base, i.base);
  fmt::wr64(r + info_off_image_end, i.image_end);
  fmt::wr64(r + info_off_payload, i.payload);
  if (i.further) {
    i.further += delta;
    fmt::wr64(r + info_off_further, i.further);
  }
  return i;
}

// Whether post-processing ran: the mark, the (relocated) image end and
// payload, and the module header offset are all set.
inline bool post_processed(const Info_record &i) {
  return i.processed != 0 && i.image_end != 0 && i.payload != 0 && i.header != 0;
}

// ---- the module header and the records ----
struct Header {
  uint64_t at;        // offset of the header in the span
  uint64_t count64;   // the module count as stored
  uint32_t count;     // its low 32 bits: what the loader reads
  uint64_t cmdline;   // loader command line, from the header
  uint64_t records;   // first record, from the header
};

struct Record {
  uint64_t at;        // offset of the record in the span
  uint64_t flags;     // bits 0-2 the kind, 4-7 the compression
  unsigned kind;
  unsigned compression;
  uint64_t data;      // from the record; the loader rewrites it as it moves the module
  uint32_t size;      // of the data
  uint32_t usize;     // uncompressed
  uint64_t name, cmdline, md5_compressed, md5;   // strings, from the record
  uint64_t attrs;     // attribute block, from the record; 0: none

  bool compressed() const { return compression == Compression_lz4; }
};

inline Record read_record(const uint8_t *p, uint64_t at) {
  const uint64_t flags = fmt::rd64(p + rec_off_flags);
  return Record{at,
                flags,
                unsigned(flags & kind_mask),
                compression_of(flags),
                fmt::rd64(p + rec_off_data),
                fmt::rd32(p + rec_off_size),
                fmt::rd32(p + rec_off_usize),
                fmt::rd64(p + rec_off_name),
                fmt::rd64(p + rec_off_cmdline),
                fmt::rd64(p + rec_off_md5_comp),
                fmt::rd64(p + rec_off_md5),
                fmt::rd64(p + rec_off_attrs)};
}

// What a walk checks. The loader checks what it must to read nothing
// outside the image; the tools check the format as the builder writes it.
enum class Checks : uint8_t {
  Bounds,   // every offset and length against the span
  Format,   // and the markers, the count (32 bits, the loader's sorter),
            // the records' alignment, no module of size 0
};

// The fields a fault names.
enum class Field : uint8_t {
  None,
  Image_attrs,            // the image attribute block
  Header,                 // the module header itself: its room, its marker
  Header_count,
  Header_cmdline,
  Header_records,
  Record,                 // a record itself: its room, its marker
  Record_flags,
  Record_size,
  Record_usize,
  Record_data,
  Record_name,
  Record_cmdline,
  Record_md5_compressed,
  Record_md5,
  Record_attrs,
};

enum class Problem : uint8_t {
  None,
  Outside,        // what the field points at, or the structure itself, lies outside the span
  Unterminated,   // a string without its NUL inside the span
  Marker,         // not the format's marker
  Zero_size,      // module data of size 0
  Count_wide,     // the module count does not fit 32 bits
  Count_limit,    // more modules than the loader sorts
  Misaligned,     // the records are not 8-byte aligned as the header is
  Attributes,     // an attribute block's walk stopped: attr and entry say where
  Compression,    // the flags name no form of compression the loader decodes
  Sizes,          // a module stored as it is with another uncompressed size
};

struct Fault {
  Problem problem = Problem::None;
  Field field = Field::None;
  unsigned record = 0;     // the module index, for Record fields
  uint64_t at = 0;         // offset of the field (of the structure for Header, Record, Image_attrs)
  uint64_t value = 0;      // what the field holds
  uint64_t target = 0;     // Unterminated: the string's start
  uint64_t length = 0;     // Outside for a structure: the bytes it needs
  Attr_fault attr = Attr_fault::None;
  Attr_entry entry = {};   // Attributes: the entry the walk stopped in

  explicit operator bool() const { return problem != Problem::None; }
};

// A string: [at, at + length), its NUL at at + length; for an unterminated
// one, the bytes up to the span's end.
struct Text {
  uint64_t at, length;
};

// Where the module information ends: one past the NUL of the furthest
// string (the loader command line; every record's name, command line and
// checksum texts) and one past the end byte of the furthest module
// attribute block (0 if there is none).
struct Extent {
  uint64_t strings_end, attrs_end;
};

// The loader's words for a field and a fault (its messages quote them):
// the field's name in its structure, its offset there, and what is wrong.
inline bool in_header(Field f) {
  return f == Field::Header || f == Field::Header_count || f == Field::Header_cmdline ||
         f == Field::Header_records || f == Field::Record;
}
inline const char *field_name(Field f) {
  switch (f) {
  case Field::None: case Field::Image_attrs: case Field::Header: return "";
  case Field::Header_count: return "count";
  case Field::Header_cmdline: return "command line";
  case Field::Header_records: case Field::Record: return "records";
  case Field::Record_flags: return "flags";
  case Field::Record_size: return "size";
  case Field::Record_usize: return "uncompressed size";
  case Field::Record_data: return "data";
  case Field::Record_name: return "name";
  case Field::Record_cmdline: return "command line";
  case Field::Record_md5_compressed: return "compressed checksum";
  case Field::Record_md5: return "checksum";
  case Field::Record_attrs: return "attributes";
  }
  return "";
}
inline unsigned field_offset(Field f) {
  switch (f) {
  case Field::None: case Field::Image_attrs: case Field::Header: return 0;
  case Field::Header_count: return hdr_off_count;
  case Field::Header_cmdline: return hdr_off_cmdline;
  case Field::Header_records: case Field::Record: return hdr_off_records;
  case Field::Record_flags: return rec_off_flags;
  case Field::Record_size: return rec_off_size;
  case Field::Record_usize: return rec_off_usize;
  case Field::Record_data: return rec_off_data;
  case Field::Record_name: return rec_off_name;
  case Field::Record_cmdline: return rec_off_cmdline;
  case Field::Record_md5_compressed: return rec_off_md5_comp;
  case Field::Record_md5: return rec_off_md5;
  case Field::Record_attrs: return rec_off_attrs;
  }
  return 0;
}
inline const char *fault_text(const Fault &f) {
  switch (f.problem) {
  case Problem::None: return "";
  case Problem::Outside:
    if (f.field == Field::Header_records || f.field == Field::Record) return "the module records lie outside the image";
    if (f.field == Field::Record_data) return "the module data lie outside the image";
    return "points outside the image";
  case Problem::Unterminated: return "string has no end inside the image";
  case Problem::Marker: return "marker missing";
  case Problem::Zero_size: return "size is 0";
  case Problem::Count_wide: return "count does not fit 32 bits";
  case Problem::Count_limit: return "more modules than the loader sorts";
  case Problem::Misaligned: return "records are not 8-byte aligned";
  case Problem::Attributes:
    return f.attr == Attr_fault::Descriptor_outside ? "attribute block has no end inside the image"
                                                    : "attribute entry lies outside the image";
  case Problem::Compression: return "no form of compression this loader decodes";
  case Problem::Sizes: return "differs from the size of a module stored as it is";
  }
  return "";
}

// The boot image in [bytes, bytes + size).
class View {
public:
  View(const uint8_t *bytes, uint64_t size) : b_(bytes), n_(size) {}

  const uint8_t *bytes() const { return b_; }
  uint64_t size() const { return n_; }

  // Whether [at, at + n) lies in the span.
  bool holds(uint64_t at, uint64_t n) const { return at <= n_ && n <= n_ - at; }
  // Whether from + rel lies in the span with n bytes behind it, without
  // wrapping around: the image as the loader checks it before it moves
  // anything; *at receives it.
  bool points_in(uint64_t from, uint64_t rel, uint64_t n, uint64_t *at) const {
    if (from > n_ || rel > n_ - from || !holds(from + rel, n)) return false;
    *at = from + rel;
    return true;
  }
  // The same with from + rel taken modulo 2^64, as the loader adds them
  // once it has moved the modules (a module below its record has a data
  // offset that wraps): for readers that list what a damaged image says.
  bool lands_in(uint64_t from, uint64_t rel, uint64_t n, uint64_t *at) const {
    if (!holds(from + rel, n)) return false;
    *at = from + rel;
    return true;
  }

  // The module header at offset at: room for it (and, for Format, its
  // marker first), then its fields.
  Fault header(uint64_t at, Checks c, Header *out) const {
    if (c == Checks::Format) {
      if (!holds(at, marker_size)) return room(Field::Header, 0, at, marker_size);
      if (!marker(at, header_marker)) return fault(Problem::Marker, Field::Header, 0, at, 0);
    }
    if (!holds(at, header_size)) return room(Field::Header, 0, at, header_size);
    const uint8_t *h = b_ + at;
    const uint64_t count = fmt::rd64(h + hdr_off_count);
    *out = Header{at, count, uint32_t(count), fmt::rd64(h + hdr_off_cmdline), fmt::rd64(h + hdr_off_records)};
    return Fault{};
  }

  // Record index of the header's records, as it is: unchecked (check()
  // has checked every one of them).
  uint64_t record_at(const Header &h, unsigned index) const {
    return h.at + h.records + uint64_t(record_size) * index;
  }
  Record record(const Header &h, unsigned index) const {
    const uint64_t at = record_at(h, index);
    return read_record(b_ + at, at);
  }

  // The string at from + rel (from in the span).
  Problem string(uint64_t from, uint64_t rel, Text *out) const {
    uint64_t at;
    if (!points_in(from, rel, 1, &at)) return Problem::Outside;
    return string_at(at, out);
  }
  // The string that starts at at (in the span).
  Problem string_at(uint64_t at, Text *out) const {
    uint64_t len = 0;
    while (at + len < n_ && b_[at + len]) ++len;
    *out = Text{at, len};
    return at + len < n_ ? Problem::None : Problem::Unterminated;
  }
  const char *chars(const Text &t) const { return reinterpret_cast<const char *>(b_ + t.at); }

  // The attribute block whose "ATTR" is at at (its room checked): one past
  // its end byte into *end, or the walk's fault.
  Fault attr_block(uint64_t at, Field field, unsigned record, uint64_t *end) const {
    Attr_reader r(b_, n_, at + attr_magic_size);
    Attr_entry e;
    while (r.next(&e)) {
    }
    if (r.fault() == Attr_fault::None) {
      *end = r.end();
      return Fault{};
    }
    Fault f = fault(Problem::Attributes, field, record, at, 0);
    f.attr = r.fault();
    f.entry = e;
    return f;
  }

  // A record's attribute block as the loader sees it: absent (false) if
  // the offset is 0 or the bytes there are not "ATTR"; else *first is the
  // offset of its first entry, the byte after the magic.
  bool record_attrs(const Record &r, uint64_t *first) const {
    uint64_t a;
    if (r.attrs == 0 || !points_in(r.at, r.attrs, 0, &a) || !has_attr_magic(b_ + a, n_ - a)) return false;
    *first = a + attr_magic_size;
    return true;
  }

  // The image attribute block at at, "ATTR" and its entries: one past its
  // end byte into *end.
  Fault image_attrs(uint64_t at, uint64_t *end) const {
    if (!holds(at, attr_magic_size)) return room(Field::Image_attrs, 0, at, attr_magic_size);
    if (!has_attr_magic(b_ + at, attr_magic_size)) return fault(Problem::Marker, Field::Image_attrs, 0, at, 0);
    return attr_block(at, Field::Image_attrs, 0, end);
  }

  // Where the module header of a bare payload lies: behind the image
  // attribute block at its start, at the next 8-byte boundary; at 0 if the
  // payload does not begin with "ATTR".
  Fault payload_header(uint64_t *at) const {
    if (!has_attr_magic(b_, n_)) {
      *at = 0;
      return Fault{};
    }
    uint64_t end = 0;
    const Fault f = image_attrs(0, &end);
    if (!f) *at = (end + 7) & ~uint64_t(7);
    return f;
  }

  // The module information behind a header: its strings, the records and
  // the modules' data and attribute blocks; the first fault, or where the
  // information ends. Of several faults each reader names the one it
  // always has: the loader checks all records' room first and a record's
  // strings before its data, the tools go record by record, data first.
  Fault check(const Header &h, Checks c, Extent *out) const {
    const bool format = c == Checks::Format;
    if (format && h.count64 != h.count)
      return fault(Problem::Count_wide, Field::Header_count, 0, h.at + hdr_off_count, h.count64);
    if (format && h.count > limits.modules)
      return fault(Problem::Count_limit, Field::Header_count, 0, h.at + hdr_off_count, h.count);
    Extent e{0, 0};
    Fault f = string_field(Field::Header_cmdline, 0, h.at, hdr_off_cmdline, h.cmdline, &e);
    if (f) return f;
    uint64_t first;
    if (!points_in(h.at, h.records, 0, &first))
      return fault(Problem::Outside, Field::Header_records, 0, h.at + hdr_off_records, h.records);
    if (format && first % 8 != h.at % 8)
      return fault(Problem::Misaligned, Field::Header_records, 0, h.at + hdr_off_records, h.records);
    if (!format && uint64_t(h.count) * record_size > n_ - first) {
      const unsigned i = unsigned((n_ - first) / record_size);
      return room(Field::Record, i, first + uint64_t(i) * record_size, record_size);
    }
    for (unsigned i = 0; i < h.count; ++i) {
      const uint64_t rec = first + uint64_t(i) * record_size;
      if (!holds(rec, record_size)) return room(Field::Record, i, rec, record_size);
      const Record r = read_record(b_ + rec, rec);
      if (format && !marker(r.at, record_marker)) return fault(Problem::Marker, Field::Record, i, r.at, 0);
      if (format && r.size == 0) return fault(Problem::Zero_size, Field::Record_size, i, r.at + rec_off_size, 0);
      uint64_t at;
      const bool data_inside = points_in(r.at, r.data, r.size, &at);
      if (format && !data_inside)
        return fault(Problem::Outside, Field::Record_data, i, r.at + rec_off_data, r.data);
      const struct {
        Field field;
        unsigned off;
        uint64_t rel;
      } strings[] = {{Field::Record_name, rec_off_name, r.name},
                     {Field::Record_cmdline, rec_off_cmdline, r.cmdline},
                     {Field::Record_md5_compressed, rec_off_md5_comp, r.md5_compressed},
                     {Field::Record_md5, rec_off_md5, r.md5}};
      for (const auto &s : strings)
        if ((f = string_field(s.field, i, r.at, s.off, s.rel, &e))) return f;
      if (!data_inside) return fault(Problem::Outside, Field::Record_data, i, r.at + rec_off_data, r.data);
      // How the data are stored: the loader decodes what it knows, and a
      // compressed module decodes to something.
      if (r.compression > Compression_lz4)
        return fault(Problem::Compression, Field::Record_flags, i, r.at + rec_off_flags, r.flags);
      if (r.compressed() && r.usize == 0)
        return fault(Problem::Zero_size, Field::Record_usize, i, r.at + rec_off_usize, 0);
      if (format && !r.compressed() && r.usize != r.size)
        return fault(Problem::Sizes, Field::Record_usize, i, r.at + rec_off_usize, r.usize);
      // The attribute blocks are read until the kernel starts (root pager
      // and root task are chosen per node): module information as well.
      if (r.attrs == 0) continue;
      if (!points_in(r.at, r.attrs, attr_magic_size, &at))
        return fault(Problem::Outside, Field::Record_attrs, i, r.at + rec_off_attrs, r.attrs);
      if (!has_attr_magic(b_ + at, attr_magic_size)) continue;
      uint64_t end;
      if ((f = attr_block(at, Field::Record_attrs, i, &end))) return f;
      if (end > e.attrs_end) e.attrs_end = end;
    }
    *out = e;
    return Fault{};
  }

private:
  static Fault fault(Problem p, Field field, unsigned record, uint64_t at, uint64_t value) {
    Fault f;
    f.problem = p;
    f.field = field;
    f.record = record;
    f.at = at;
    f.value = value;
    return f;
  }
  static Fault room(Field field, unsigned record, uint64_t at, uint64_t length) {
    Fault f = fault(Problem::Outside, field, record, at, 0);
    f.length = length;
    return f;
  }
  bool marker(uint64_t at, const char *m) const {
    for (unsigned i = 0; i < marker_size; ++i)
      if (b_[at + i] != uint8_t(m[i])) return false;
    return true;
  }
  // The string field at from + off, pointing rel from from; its end
  // extends e.strings_end.
  Fault string_field(Field field, unsigned record, uint64_t from, unsigned off, uint64_t rel, Extent *e) const {
    Text t;
    const Problem p = string(from, rel, &t);
    if (p != Problem::None) {
      Fault f = fault(p, field, record, from + off, rel);
      f.target = from + rel;
      return f;
    }
    if (t.at + t.length + 1 > e->strings_end) e->strings_end = t.at + t.length + 1;
    return Fault{};
  }

  const uint8_t *b_;
  uint64_t n_;
};

}   // namespace bimg
