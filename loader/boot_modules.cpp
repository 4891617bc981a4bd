// The boot image inside the loader file: locating it through the
// image-info record, the module views, recording the image's memory, and
// selecting modules by kind and node. The image is read through the one
// view of formats/boot_image_view.h.
#include "loader/boot_modules.h"

#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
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

// The modules placed so far (set_module_start): a compressed one is its
// decoded bytes from then on.
uint8_t placed[(bimg::limits.modules + 7) / 8];
bool is_placed(unsigned index) {
  return index < bimg::limits.modules && (placed[index / 8] >> (index % 8)) & 1;
}

bimg::View image() { return bimg::View(port::phys_bytes(image_begin), image_end - image_begin); }

bimg::Header header() {
  bimg::Header h{};
  image().header(mod_header - image_begin, bimg::Checks::Bounds, &h);
  return h;
}

bimg::Record record(unsigned index) { return image().record(header(), index); }

uint64_t record_addr(const bimg::Record &r) { return image_begin + r.at; }

const char *record_string(const bimg::Record &r, uint64_t rel) {
  return reinterpret_cast<const char *>(port::phys_bytes(record_addr(r) + rel));
}

// A damaged image stops the boot with the structure and the field that
// points outside it, rather than reading beyond the image.
[[noreturn]] void damaged(const bimg::Fault &f) {
  if (bimg::in_header(f.field))
    panic("Damaged boot image: module header, field '%s' (offset 0x%x): %s", bimg::field_name(f.field),
          bimg::field_offset(f.field), bimg::fault_text(f));
  panic("Damaged boot image: module record %u, field '%s' (offset 0x%x): %s", f.record,
        bimg::field_name(f.field), bimg::field_offset(f.field), bimg::fault_text(f));
}

// The attribute block of a record, seen from the byte after "ATTR", and
// the bytes from there to the image end; null if the record has none.
const uint8_t *record_attrs(const bimg::Record &r, uint64_t *size) {
  const bimg::View v = image();
  uint64_t first;
  *size = 0;
  if (!v.record_attrs(r, &first))
    return nullptr;
  *size = v.size() - first;
  return v.bytes() + first;
}

// The "nodes" attribute: items separated by ":", each N, N-M, -M or
// empty (node 0). No attribute, or an empty value: every node.
bool is_for_node(const bimg::Record &rec, unsigned node) {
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
  const bimg::Info_record info = bimg::relocate_info_record(port::image_info_record(), port::loader_load_address());
  if (!bimg::post_processed(info))
    panic("bootstrap ELF file post-processing did not run");

  image_begin = plat->loader_to_phys(info.base);
  image_end = plat->loader_to_phys(port::loader_image_end());
  if (image_end < image_begin)
    image_end = image_begin;
  const bimg::View v = image();
  bimg::Header h{};
  if (v.header(info.header, bimg::Checks::Bounds, &h))
    panic("Damaged boot image: image-info record, field 'module header' (offset 0x%x): %s",
          bimg::info_off_header, "points outside the image");
  mod_header = image_begin + h.at;
  qv_assert((reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0);
  memset(placed, 0, sizeof placed);

  bimg::Extent e;
  if (const bimg::Fault f = v.check(h, bimg::Checks::Bounds, &e))
    damaged(f);
  mod_info_end = image_begin + (e.attrs_end > e.strings_end ? e.attrs_end : e.strings_end);
}

const char *loader_cmdline() {
  const bimg::Header h = header();
  return reinterpret_cast<const char *>(port::phys_bytes(mod_header + h.cmdline));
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
  const bimg::Record r = record(index);
  Module m;
  m.start = record_addr(r) + r.data;
  const bool decoded = r.compressed() && is_placed(index);
  m.end = m.start + (decoded ? r.usize : r.size);
  if (r.compressed() && !decoded)
    m.decoded_size = r.usize;
  m.name = record_string(r, r.name);
  m.attributes = record_attrs(r, &m.attributes_size);
  return m;
}

unsigned Boot_modules_image_mode::num_modules() const { return header().count; }

int16_t Boot_modules_image_mode::find_module(unsigned kind, unsigned node) {
  const unsigned n = num_modules();
  for (unsigned i = 0; i < n; ++i) {
    const bimg::Record r = record(i);
    if (r.kind == kind && is_for_node(r, node))
      return int16_t(i);
  }
  return -1;
}

unsigned module_kind(unsigned index) { return record(index).kind; }

const char *module_cmdline(unsigned index) {
  const bimg::Record r = record(index);
  return record_string(r, r.cmdline);
}

void set_module_start(unsigned index, uint64_t start) {
  const uint64_t rec = record_addr(record(index));
  fmt::wr64(port::phys_bytes(rec) + bimg::rec_off_data, start - rec);
  if (index < bimg::limits.modules)
    placed[index / 8] = uint8_t(placed[index / 8] | (1u << (index % 8)));
}

void damaged_frame(const char *name, const lz4::Result &r) {
  panic("module %s: damaged LZ4 frame at offset 0x%lx: %s", name, (unsigned long)r.at, lz4::fault_text(r.fault));
}
