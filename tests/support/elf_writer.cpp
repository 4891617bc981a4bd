#include "tests/support/elf_writer.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace elfw {

namespace {

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  // Least significant byte first; at() throws if the field would pass the end.
  for (unsigned i = 0; i < 4; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}

} // namespace

std::vector<uint8_t> kip_page(const Kip_page &p) {
  std::vector<uint8_t> b(4096, 0);
  if (p.magic) put32(b, 0x000, 0x4be67651);
  put32(b, 0x008, p.version);
  b[0x010] = p.string_area;
  b[0x019] = p.node;
  put32(b, 0x0a8, p.md_slots);
  put32(b, 0x0ac, p.md_area);
  size_t at = size_t(p.string_area) * 16;
  for (const std::string &s : p.strings) {
    // The >= keeps a byte free for the closing empty string. The default area 0x70 starts at
    // 0x700, and even 0xff starts at 0xff0, inside the page.
    if (at + s.size() + 1 >= b.size()) throw std::length_error("kip_page: strings do not fit");
    memcpy(b.data() + at, s.c_str(), s.size() + 1);
    at += s.size() + 1;
  }
  b.at(at) = 0;   // the empty string that ends the area
  return b;
}

std::vector<uint8_t> options_record(const Options_record &r) {
  std::vector<uint8_t> b(192, 0);
  put32(b, 0x00, r.magic);
  put32(b, 0x04, r.version);
  put32(b, 0xbc, r.node);
  return b;
}

Elf Kernel::elf() const {
  std::vector<uint8_t> img(size, 0);
  auto place = [&img](uint64_t at, const std::vector<uint8_t> &v) {
    if (at + v.size() > img.size()) throw std::length_error("Kernel: record outside the image");
    memcpy(img.data() + at, v.data(), v.size());
  };
  for (size_t i = 0; i < pages.size(); ++i) place(kip_offset + 4096 * i, kip_page(pages[i]));
  // Records go in last and win any overlap: by default two pages end at 0x2fff, and a third would
  // be partly overwritten.
  for (size_t i = 0; i < records.size(); ++i)
    place(options_offset + 192 * i, options_record(records[i]));

  Elf e;
  e.entry = entry;
  e.load(base, std::move(img), size, pf_r | pf_w | pf_x, 0x1000);
  if (kip_header) e.header(pt_kip, base + kip_offset, 4096 * pages.size());
  if (options_header) e.header(pt_kernel_options, base + options_offset, 192 * records.size());
  if (dynamic) e.dynamic();
  return e;
}

std::vector<uint8_t> program_file(uint64_t paddr, size_t size, const std::vector<uint8_t> &fill) {
  const size_t head = ehdr_size + phdr_size;
  // With 120 header bytes, size 300 leaves 180 data bytes; an empty fill leaves them zero.
  std::vector<uint8_t> data(size > head ? size - head : 0);
  for (size_t i = 0; i < data.size() && !fill.empty(); ++i)
    data[i] = fill[i % fill.size()];
  Elf e;
  e.entry = paddr;
  e.load(paddr, data);
  return e.build();
}

std::vector<uint8_t> kernel_file(uint64_t paddr, size_t size, const std::vector<uint8_t> &fill) {
  std::vector<uint8_t> f = program_file(paddr, size, fill);
  const size_t head = ehdr_size + phdr_size;
  const std::vector<uint8_t> page = kip_page(Kip_page{});
  if (f.size() > head) memcpy(f.data() + head, page.data(), std::min(page.size(), f.size() - head));
  return f;
}

} // namespace elfw
