/*
 * Collects segments in a list and turns them into a complete ELF64 file in memory. The load and
 * header calls only append to the list; build then walks it twice, first to place the file bytes
 * and size the buffer, then to write the program headers and copy the bytes. Field values are not
 * checked for consistency, so malformed files can be produced.
 */
#include "formats/elf_writer.h"

#include <string.h>

#include "formats/le.h"

namespace elfw {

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
  // The reference points into the vector, so adding another segment may invalidate it; adjust this
  // one first.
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
  uint64_t data_at = ehdr_size + phdr_size * segments.size();
  std::vector<uint64_t> offsets;
  for (const Segment &s : segments) {
    if (s.data.empty()) {
      // A placeholder keeps offsets parallel to segments, as the later loop indexes both by i.
      offsets.push_back(0);
      continue;
    }
    // Rounds up, so data_align must not be zero. With one segment the headers end at 64 + 56 =
    // 120, which 8 leaves alone and 0x1000 raises to 4096.
    data_at = (data_at + data_align - 1) / data_align * data_align;
    offsets.push_back(data_at);
    data_at += s.data.size();
  }
  std::vector<uint8_t> f(data_at, 0);
  uint8_t *e = f.data();

  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', elf_class, data_encoding, elf::version_current};
  memcpy(e, ident, sizeof ident);
  fmt::wr16(e + elf::off_type, type);
  fmt::wr16(e + elf::off_machine, machine);
  fmt::wr32(e + elf::off_version, elf::version_current);
  fmt::wr64(e + elf::off_entry, entry);
  fmt::wr64(e + elf::off_phoff, set_phoff ? phoff : ehdr_size);
  fmt::wr64(e + elf::off_shoff, 0);
  fmt::wr16(e + elf::off_ehsize, ehdr_size);
  fmt::wr16(e + elf::off_phentsize, set_phentsize ? phentsize : phdr_size);
  fmt::wr16(e + elf::off_phnum, set_phnum ? phnum : uint16_t(segments.size()));
  fmt::wr16(e + elf::off_shentsize, shentsize);

  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment &s = segments[i];
    uint8_t *ph = e + ehdr_size + phdr_size * i;
    fmt::wr32(ph + elf::ph_off_type, s.type);
    fmt::wr32(ph + elf::ph_off_flags, s.flags);
    fmt::wr64(ph + elf::ph_off_offset, s.set_offset ? s.offset : offsets[i]);
    fmt::wr64(ph + elf::ph_off_vaddr, s.vaddr);
    fmt::wr64(ph + elf::ph_off_paddr, s.paddr);
    fmt::wr64(ph + elf::ph_off_filesz, s.set_filesz ? s.filesz : s.data.size());
    fmt::wr64(ph + elf::ph_off_memsz, s.memsz);
    fmt::wr64(ph + elf::ph_off_align, s.align);
    // Uses the computed offset and real size even under overrides, so these alter only the header
    // fields and the copy stays inside the buffer.
    if (!s.data.empty()) memcpy(e + offsets[i], s.data.data(), s.data.size());
  }
  return f;
}

std::vector<uint8_t> bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

std::vector<uint8_t> counting(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

}   // namespace elfw
