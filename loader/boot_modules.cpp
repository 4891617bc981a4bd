// The boot image inside the loader file: locating it through the
// image-info record, the module views, recording the image's memory, and
// selecting modules by kind and node.
#include "loader/boot_modules.h"

#include "formats/boot_image.h"
#include "formats/attr_block.h"
#include "loader/globals.h"
#include "qvlibc/fatal.h"
#include "loader/platform.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

uint64_t mod_header;

namespace {

// One past the furthest byte of the module information (set by
// init_modules_infos).
uint64_t mod_info_end;

// The loaded image as physical addresses, [image_begin, image_end): from
// the load address (the record's base) to the end of what the firmware
// loaded, which is the end of the payload. Every offset that the image
// gives is checked against these bounds once, in init_modules_infos,
// before anything behind it is read; the records and strings do not
// change afterwards (only the data offsets, which the loader itself
// rewrites when it moves the modules).
uint64_t image_begin, image_end;

bool in_image(uint64_t pa, uint64_t n) {
  return pa >= image_begin && pa <= image_end && n <= image_end - pa;
}

// A damaged image stops the boot with the structure and the field that
// points outside it, rather than reading beyond the image.
[[noreturn]] void damaged_header(const char *field, unsigned offset, const char *problem) {
  panic("Damaged boot image: module header, field '%s' (offset 0x%x): %s", field, offset, problem);
}

[[noreturn]] void damaged_record(unsigned index, const char *field, unsigned offset, const char *problem) {
  panic("Damaged boot image: module record %u, field '%s' (offset 0x%x): %s", index, field, offset,
        problem);
}

constexpr char outside[] = "points outside the image";
constexpr char unterminated[] = "string has no end inside the image";

// Whether from + off and n bytes behind it lie in the image (from is in
// it); *pa receives the address.
bool image_range(uint64_t from, uint64_t off, uint64_t n, uint64_t *pa) {
  if (off > image_end - from || !in_image(from + off, n))
    return false;
  *pa = from + off;
  return true;
}

// One past the NUL of the string at from + off; 0 if it does not start in
// the image (*problem = outside) or does not end there (unterminated).
uint64_t image_string_end(uint64_t from, uint64_t off, const char **problem) {
  uint64_t pa;
  if (!image_range(from, off, 1, &pa)) {
    *problem = outside;
    return 0;
  }
  const size_t room = size_t(image_end - pa);
  const size_t len = strnlen(reinterpret_cast<const char *>(port::phys_bytes(pa)), room);
  if (len == room) {
    *problem = unterminated;
    return 0;
  }
  return pa + len + 1;
}

// One past the end byte of the attribute block of record index at a (its
// "ATTR"); 0 with *problem set if an entry or the end byte lies outside
// the image.
uint64_t image_attr_block_end(uint64_t a, const char **problem) {
  bimg::Attr_reader r(port::phys_bytes(a), image_end - a, bimg::attr_magic_size);
  bimg::Attr_entry e;
  while (r.next(&e)) {
  }
  switch (r.fault()) {
  case bimg::Attr_fault::None: return a + r.end();
  case bimg::Attr_fault::Descriptor_outside: *problem = "attribute block has no end inside the image"; break;
  default: *problem = "attribute entry lies outside the image"; break;
  }
  return 0;
}

uint8_t *header_bytes() { return port::phys_bytes(mod_header); }

uint64_t first_record() { return mod_header + fmt::rd64(header_bytes() + bimg::hdr_off_records); }

uint64_t record_addr(unsigned index) { return first_record() + uint64_t(bimg::record_size) * index; }

// The attribute block of a record, seen from the byte after "ATTR", and
// the bytes from there to the image end; null if the record has none.
const uint8_t *record_attrs(uint64_t rec, uint64_t *size) {
  *size = 0;
  uint64_t off = fmt::rd64(port::phys_bytes(rec) + bimg::rec_off_attrs);
  if (off == 0)
    return nullptr;
  const uint8_t *a = port::phys_bytes(rec + off);
  if (memcmp(a, bimg::attr_magic, bimg::attr_magic_size) != 0)
    return nullptr;
  *size = image_end - (rec + off + bimg::attr_magic_size);
  return a + bimg::attr_magic_size;
}

// The "nodes" attribute: items separated by ":", each N, N-M, -M or
// empty (node 0). No attribute, or an empty value: every node.
bool is_for_node(uint64_t rec, unsigned node) {
  const uint8_t *v;
  uint64_t len;
  uint64_t size;
  const uint8_t *attrs = record_attrs(rec, &size);
  if (!attrs || !bimg::attr_lookup(attrs, size, 0, bimg::attr_key_nodes, sizeof bimg::attr_key_nodes - 1, &v, &len) ||
      len == 0)
    return true;
  uint64_t pos = 0;
  for (;;) {
    uint64_t end = pos;
    while (end < len && v[end] != ':')
      ++end;
    uint64_t p = pos;
    uint32_t lo = 0, hi = 0;
    while (p < end && v[p] >= '0' && v[p] <= '9')
      lo = lo * 10 + uint32_t(v[p++] - '0');
    bool valid = true;
    if (p == end) {
      hi = lo;
    } else if (v[p] == '-') {
      ++p;
      while (p < end && v[p] >= '0' && v[p] <= '9')
        hi = hi * 10 + uint32_t(v[p++] - '0');
      valid = p == end;
    } else {
      valid = false;
    }
    if (!valid) {
      printf("Invalid 'nodes' range: %.*s\n", int(end - pos), reinterpret_cast<const char *>(v + pos));
      return false;
    }
    if (lo <= node && node <= hi)
      return true;
    if (end < len && end != len - 1 && v[end + 1] != 0)
      pos = end + 1;
    else
      return false;
  }
}

} // namespace

void init_modules_infos() {
  uint8_t *r = port::image_info_record();
  const uint64_t load = port::loader_load_address();
  const uint64_t delta = load - fmt::rd64(r + bimg::info_off_base);
  fmt::wr64(r + bimg::info_off_base, load);
  const uint64_t end = fmt::rd64(r + bimg::info_off_image_end) + delta;
  const uint64_t payload = fmt::rd64(r + bimg::info_off_payload) + delta;
  fmt::wr64(r + bimg::info_off_image_end, end);
  fmt::wr64(r + bimg::info_off_payload, payload);
  if (uint64_t further = fmt::rd64(r + bimg::info_off_further))
    fmt::wr64(r + bimg::info_off_further, further + delta);
  const uint64_t header_off = fmt::rd64(r + bimg::info_off_header);
  if (fmt::rd32(r + bimg::info_off_processed) == 0 || end == 0 || payload == 0 || header_off == 0)
    panic("bootstrap ELF file post-processing did not run");

  image_begin = plat->loader_to_phys(load);
  image_end = plat->loader_to_phys(port::loader_image_end());
  if (image_end < image_begin)
    image_end = image_begin;
  if (!image_range(image_begin, header_off, bimg::header_size, &mod_header))
    panic("Damaged boot image: image-info record, field 'module header' (offset 0x%x): %s",
          bimg::info_off_header, outside);
  qv_assert((reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0);

  const uint8_t *h = header_bytes();
  const char *problem = nullptr;
  uint64_t info_end = image_string_end(mod_header, fmt::rd64(h + bimg::hdr_off_cmdline), &problem);
  if (!info_end)
    damaged_header("command line", bimg::hdr_off_cmdline, problem);
  const unsigned n = uint32_t(fmt::rd64(h + bimg::hdr_off_count));
  uint64_t records;
  if (!image_range(mod_header, fmt::rd64(h + bimg::hdr_off_records), uint64_t(n) * bimg::record_size,
                   &records))
    damaged_header("records", bimg::hdr_off_records, "the module records lie outside the image");
  for (unsigned i = 0; i < n; ++i) {
    const uint64_t rec = record_addr(i);
    const uint8_t *rb = port::phys_bytes(rec);
    struct String_field { unsigned offset; const char *name; };
    static const String_field strings[] = {{bimg::rec_off_name, "name"},
                                           {bimg::rec_off_cmdline, "command line"},
                                           {bimg::rec_off_md5_comp, "compressed checksum"},
                                           {bimg::rec_off_md5, "checksum"}};
    for (const String_field &f : strings) {
      uint64_t e = image_string_end(rec, fmt::rd64(rb + f.offset), &problem);
      if (!e)
        damaged_record(i, f.name, f.offset, problem);
      if (e > info_end)
        info_end = e;
    }
    const uint32_t size = fmt::rd32(rb + bimg::rec_off_size);
    uint64_t data;
    if (!image_range(rec, fmt::rd64(rb + bimg::rec_off_data), size, &data))
      damaged_record(i, "data", bimg::rec_off_data, "the module data lie outside the image");
    // The modules' attribute blocks are read after the modules have been
    // moved (root pager and root task are selected per node then), so they
    // count as module information as well and stay reserved.
    if (const uint64_t off = fmt::rd64(rb + bimg::rec_off_attrs)) {
      uint64_t a;
      if (!image_range(rec, off, 4, &a))
        damaged_record(i, "attributes", bimg::rec_off_attrs, outside);
      if (memcmp(port::phys_bytes(a), bimg::attr_magic, bimg::attr_magic_size) == 0) {
        uint64_t e = image_attr_block_end(a, &problem);
        if (!e)
          damaged_record(i, "attributes", bimg::rec_off_attrs, problem);
        if (e > info_end)
          info_end = e;
      }
    }
  }
  mod_info_end = info_end;
}

const char *loader_cmdline() {
  return reinterpret_cast<const char *>(port::phys_bytes(mod_header + fmt::rd64(header_bytes() + bimg::hdr_off_cmdline)));
}

uint64_t module_info_end() { return mod_info_end; }

void Boot_modules_image_mode::reserve_regions() {
  // The module information from the header on: records, strings and the
  // module attribute blocks, which are read until the kernel is started.
  // The region's last byte is at module information end - 4, three bytes
  // short of the last string's NUL; placements are whole pages and the
  // module data starts on the next page, so nothing can land there.
  regions->add(Region::start_size(mod_header, mod_info_end - mod_header - 3, ".modinfo", Region::Boot, 0));
  const unsigned n = num_modules();
  for (unsigned i = 0; i < n; ++i) {
    Module m = module(i);
    if (m.size() == 0)
      panic("Module %hu '%s' empty, modules must not have zero size.", (unsigned short)i, m.name);
    regions->add(Region(m.start, m.end - 1, mod_region_name, Region::Boot, int16_t(i & 0xff)));
  }
}

Module Boot_modules_image_mode::module(unsigned index) const {
  const uint64_t rec = record_addr(index);
  const uint8_t *rb = port::phys_bytes(rec);
  Module m;
  m.start = rec + fmt::rd64(rb + bimg::rec_off_data);
  m.end = m.start + fmt::rd32(rb + bimg::rec_off_size);
  m.name = reinterpret_cast<const char *>(port::phys_bytes(rec + fmt::rd64(rb + bimg::rec_off_name)));
  m.attributes = record_attrs(rec, &m.attributes_size);
  return m;
}

unsigned Boot_modules_image_mode::num_modules() const {
  return uint32_t(fmt::rd64(header_bytes() + bimg::hdr_off_count));
}

int16_t Boot_modules_image_mode::find_module(unsigned kind, unsigned node) {
  const unsigned n = num_modules();
  for (unsigned i = 0; i < n; ++i) {
    const uint64_t rec = record_addr(i);
    if ((fmt::rd64(port::phys_bytes(rec) + bimg::rec_off_flags) & bimg::kind_mask) == kind &&
        is_for_node(rec, node))
      return int16_t(i);
  }
  return -1;
}

uint64_t module_record(unsigned index) { return record_addr(index); }
