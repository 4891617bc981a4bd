#include "tests/support/elf_writer.h"

#include <string.h>

#include <stdexcept>

namespace elfw {

namespace {

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  for (unsigned i = 0; i < 2; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (unsigned i = 0; i < 8; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}

} // namespace

Segment &Elf::load(uint64_t paddr, std::vector<uint8_t> data, uint64_t memsz, uint32_t flags,
                   uint64_t align) {
  Segment s;
  s.type = pt_load;
  s.flags = flags;
  s.paddr = s.vaddr = paddr;
  s.memsz = memsz ? memsz : data.size();
  s.align = align;
  s.data = std::move(data);
  segments.push_back(std::move(s));
  return segments.back();
}

Segment &Elf::header(uint32_t type, uint64_t paddr, uint64_t memsz) {
  Segment s;
  s.type = type;
  s.flags = pf_r;
  s.paddr = s.vaddr = paddr;
  s.memsz = memsz;
  s.align = 8;
  segments.push_back(std::move(s));
  return segments.back();
}

std::vector<uint8_t> Elf::build() const {
  size_t data_at = ehdr_size + phdr_size * segments.size();
  std::vector<size_t> offsets;
  for (const Segment &s : segments) {
    data_at = (data_at + 7) & ~size_t(7);
    offsets.push_back(data_at);
    data_at += s.data.size();
  }
  std::vector<uint8_t> f(data_at, 0);

  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', elf_class, data_encoding, 1 /* EV_CURRENT */};
  memcpy(f.data(), ident, sizeof ident);
  put16(f, 16, 2);   // ET_EXEC
  put16(f, 18, machine);
  put32(f, 20, 1);
  put64(f, 24, entry);
  put64(f, 32, set_phoff ? phoff : ehdr_size);
  put64(f, 40, 0);   // no section headers
  put16(f, 52, ehdr_size);
  put16(f, 54, set_phentsize ? phentsize : phdr_size);
  put16(f, 56, set_phnum ? phnum : uint16_t(segments.size()));

  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment &s = segments[i];
    size_t ph = ehdr_size + phdr_size * i;
    put32(f, ph + 0, s.type);
    put32(f, ph + 4, s.flags);
    put64(f, ph + 8, s.set_offset ? s.offset : (s.data.empty() ? 0 : offsets[i]));
    put64(f, ph + 16, s.vaddr);
    put64(f, ph + 24, s.paddr);
    put64(f, ph + 32, s.set_filesz ? s.filesz : s.data.size());
    put64(f, ph + 40, s.memsz);
    put64(f, ph + 48, s.align);
    if (!s.data.empty()) memcpy(f.data() + offsets[i], s.data.data(), s.data.size());
  }
  return f;
}

std::vector<uint8_t> bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

std::vector<uint8_t> counting(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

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
  std::vector<uint8_t> data(size > head ? size - head : 0);
  for (size_t i = 0; i < data.size() && !fill.empty(); ++i)
    data[i] = fill[i % fill.size()];
  Elf e;
  e.entry = paddr;
  e.load(paddr, data);
  return e.build();
}

} // namespace elfw
