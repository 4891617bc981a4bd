/*
 * Decides whether a buffer holds an ELF program the loader takes, and collects where its segments
 * go. The file header is read first because the walk over the program headers relies on it, and
 * each entry is checked against the file size before its type counts. The result grows in a local
 * and reaches the caller only at the end, so an error leaves *out untouched.
 */
#include "elf_programs.h"

#include "formats/elf.h"
#include "formats/le.h"

namespace qvimage {

namespace {

// Which part of "wrong ELF architecture" it is, for the user.
std::string architecture_detail(const uint8_t *f, size_t size) {
  // Each test first makes sure the file reaches its field.
  if (size > elf::off_class && f[elf::off_class] != elf::class_64)
    return ": a 32-bit ELF file, the loader takes ELF64";
  if (size > elf::off_data && f[elf::off_data] != elf::data_lsb)
    return ": big-endian, the loader takes little-endian";
  if (size >= elf::off_machine + 2)
    return ": machine " + std::to_string(fmt::rd16(f + elf::off_machine)) + ", the loader takes AArch64 (" +
           std::to_string(elf::machine_aarch64) + ")";
  return "";
}

} // namespace

std::string read_elf_program(const uint8_t *f, size_t size, Elf_program *out) {
  elf::Header h;
  const elf::Fault fault = elf::read_header(f, size, &h);
  if (fault == elf::Fault::Wrong_architecture)
    return std::string(elf::fault_text(fault)) + architecture_detail(f, size);
  if (fault != elf::Fault::None)
    return elf::fault_text(fault);
  Elf_program p;
  p.entry = h.entry;
  for (unsigned i = 0; i < h.phnum; ++i) {
    const elf::Program_header ph = elf::program_header(f, h, i);
    if (const elf::Fault sf = elf::check_segment(ph, size); sf != elf::Fault::None)
      return "program header " + std::to_string(i) + ": " + elf::fault_text(sf);
    if (ph.type == elf::pt_dynamic && ph.memsz)
      p.dynamic = true;
    if (ph.type == elf::pt_load && ph.memsz)
      p.loads.push_back({ph.paddr, ph.memsz, ph.offset, ph.filesz});
    // Unlike the cases above, a memsz of 0 is accepted here.
    if (ph.type == elf::pt_kip && !p.has_kip) {
      p.has_kip = true;
      p.kip = {ph.paddr, ph.memsz, ph.offset, ph.filesz};
    }
  }
  *out = p;
  return "";
}

} // namespace qvimage
