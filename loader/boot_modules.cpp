// The boot image inside the loader file: locating it through the
// image-info record, the module views, recording the image's memory, and
// selecting modules by kind and node.
#include "loader/boot_modules.h"

#include "formats/boot_image.h"
#include "loader/attributes.h"
#include "loader/globals.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

uint64_t mod_header;

namespace {

// One past the furthest byte of the module information (set by
// init_modules_infos).
uint64_t mod_info_end;

uint8_t *header_bytes() { return port::phys_bytes(mod_header); }

uint64_t first_record() { return mod_header + fmt::rd64(header_bytes() + bimg::hdr_off_records); }

uint64_t record_addr(unsigned index) { return first_record() + uint64_t(bimg::record_size) * index; }

uint64_t string_end(uint64_t pa) {
  return pa + strlen(reinterpret_cast<const char *>(port::phys_bytes(pa))) + 1;
}

// One past the end byte of the attribute block whose first entry is at p.
const uint8_t *attr_block_end(const uint8_t *p) {
  while (*p & bimg::attr_entry_follows) {
    uint8_t d = *p++;
    unsigned kw = bimg::attr_len_width(d), vw = bimg::attr_len_width(d >> 2);
    uint64_t kl = 0, vl = 0;
    for (unsigned i = 0; i < kw; ++i) kl |= uint64_t(p[i]) << (8 * i);
    for (unsigned i = 0; i < vw; ++i) vl |= uint64_t(p[kw + i]) << (8 * i);
    p += kw + vw + kl + vl;
  }
  return p + 1;
}

// The attribute block of a record, seen from the byte after "ATTR"; null
// if the record has none.
const uint8_t *record_attrs(uint64_t rec) {
  uint64_t off = fmt::rd64(port::phys_bytes(rec) + bimg::rec_off_attrs);
  if (off == 0)
    return nullptr;
  const uint8_t *a = port::phys_bytes(rec + off);
  return memcmp(a, bimg::attr_magic, 4) == 0 ? a + 4 : nullptr;
}

// The "nodes" attribute: items separated by ":", each N, N-M, -M or
// empty (node 0). No attribute, or an empty value: every node.
bool is_for_node(uint64_t rec, unsigned node) {
  const uint8_t *v;
  uint64_t len;
  if (!attr_find(record_attrs(rec), bimg::attr_key_nodes, 5, &v, &len) || len == 0)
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

  mod_header = plat->loader_to_phys(load + header_off);
  qv_assert((reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0);

  const uint8_t *h = header_bytes();
  uint64_t info_end = string_end(mod_header + fmt::rd64(h + bimg::hdr_off_cmdline));
  const unsigned n = uint32_t(fmt::rd64(h + bimg::hdr_off_count));
  for (unsigned i = 0; i < n; ++i) {
    const uint64_t rec = record_addr(i);
    const uint8_t *rb = port::phys_bytes(rec);
    static const unsigned strings[] = {bimg::rec_off_name, bimg::rec_off_cmdline, bimg::rec_off_md5_comp,
                                       bimg::rec_off_md5};
    for (unsigned off : strings) {
      uint64_t e = string_end(rec + fmt::rd64(rb + off));
      if (e > info_end)
        info_end = e;
    }
    // The modules' attribute blocks are read after the modules have been
    // moved (root pager and root task are selected per node then), so they
    // count as module information as well and stay reserved.
    if (const uint8_t *a = record_attrs(rec)) {
      uint64_t e = port::ptr_to_phys(attr_block_end(a));
      if (e > info_end)
        info_end = e;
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
  m.attributes = record_attrs(rec);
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
