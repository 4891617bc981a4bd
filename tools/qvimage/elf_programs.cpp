#include "elf_programs.h"

#include "formats/le.h"

namespace qvimage {

namespace {

// ELF64 header and program header fields used here.
constexpr size_t ehdr_size = 64;
constexpr size_t off_machine = 18, off_phoff = 32, off_phentsize = 54, off_phnum = 56;
constexpr size_t phdr_size = 56;
constexpr size_t ph_type = 0, ph_paddr = 24, ph_memsz = 40;
constexpr uint32_t pt_load = 1, pt_dynamic = 2;
constexpr uint16_t em_aarch64 = 183;

} // namespace

std::string read_elf_program(const uint8_t *f, size_t size, Elf_program *out) {
  if (size < 4 || f[0] != 0x7f || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
    return "no ELF executable";
  if (size < ehdr_size)
    return "no ELF executable (the file ends inside the ELF header)";
  if (f[4] != 2)
    return "wrong ELF architecture: a 32-bit ELF file, the loader takes ELF64";
  if (f[5] != 1)
    return "wrong ELF architecture: big-endian, the loader takes little-endian";
  const uint16_t machine = fmt::rd16(f + off_machine);
  if (machine != em_aarch64)
    return "wrong ELF architecture: machine " + std::to_string(machine) + ", the loader takes AArch64 (183)";
  const uint64_t phoff = fmt::rd64(f + off_phoff);
  const uint16_t phentsize = fmt::rd16(f + off_phentsize), phnum = fmt::rd16(f + off_phnum);
  if (phnum && phentsize < phdr_size)
    return "program header entries of " + std::to_string(phentsize) + " bytes, fewer than ELF64's 56";
  if (phnum && (phoff > size || uint64_t(phnum - 1) * phentsize + phdr_size > size - phoff))
    return "the program headers lie outside the file";
  Elf_program p;
  for (unsigned i = 0; i < phnum; ++i) {
    const uint8_t *h = f + phoff + uint64_t(i) * phentsize;
    const uint32_t type = fmt::rd32(h + ph_type);
    const uint64_t memsz = fmt::rd64(h + ph_memsz);
    if (type == pt_dynamic && memsz)
      p.dynamic = true;
    if (type == pt_load && memsz)
      p.loads.push_back({fmt::rd64(h + ph_paddr), memsz});
  }
  *out = p;
  return "";
}

} // namespace qvimage
