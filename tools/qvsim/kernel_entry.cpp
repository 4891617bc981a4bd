#include "tools/qvsim/kernel_entry.h"

#include <string.h>

#include <algorithm>

#include "formats/boot_image.h"
#include "formats/elf.h"
#include "formats/format_error.h"
#include "port/host/sim.h"
#include "tools/qvsim/report.h"

namespace qvsim {

using bimg::hex;

namespace {

// Enough of the code at the entry to tell the kernel from anything else.
constexpr uint64_t code_compared = 16;

}   // namespace

std::vector<Kernel_entry> kernel_entries(const Placed_image &img) {
  std::vector<Kernel_entry> out;
  for (const Image_module &m : image_modules(img)) {
    elf::Header h;
    const uint8_t *f = m.program();
    const size_t size = m.program_size();
    if (m.kind != bimg::Kind_kernel || !f || elf::read_header(f, size, &h) != elf::Fault::None)
      continue;
    Kernel_entry k;
    k.entry = h.entry;
    k.stored_begin = img.load;
    k.stored_end = img.load + img.bytes.size();
    for (unsigned i = 0; i < h.phnum; ++i) {
      const elf::Program_header p = elf::program_header(f, h, i);
      if (p.type == elf::pt_dynamic && p.memsz) k.movable = true;
      // The loader copies a loadable segment's file bytes to its physical
      // address (moved with the kernel).
      if (p.type != elf::pt_load || elf::check_segment(p, size) != elf::Fault::None || h.entry < p.paddr ||
          h.entry - p.paddr >= p.filesz)
        continue;
      const uint64_t at = p.offset + (h.entry - p.paddr),
                     n = std::min(code_compared, p.filesz - (h.entry - p.paddr));
      k.code.assign(f + at, f + at + n);
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::string not_the_kernel_entry(const std::vector<Kernel_entry> &kernels, uint64_t address,
                                 uint64_t return_address, bool called_from_loader) {
  const std::string left = "execution left the loader at " + hex(address);
  if (kernels.empty()) return left + ", and the image holds no kernel whose ELF header qvsim can read";
  auto code_there = [address](const Kernel_entry &k) {
    return k.code.empty() ||
        (sim::is_ram(address, k.code.size()) &&
         memcmp(port::phys_bytes(address), k.code.data(), k.code.size()) == 0);
  };
  const Kernel_entry *entered = nullptr;
  bool at_an_entry = false;
  for (const Kernel_entry &k : kernels) {
    // A kernel that moved is known by its code alone, found where the
    // loader put it, not in the boot image.
    const bool stored = address >= k.stored_begin && address < k.stored_end;
    if (k.entry != address && (!k.movable || k.code.empty() || stored)) continue;
    at_an_entry = at_an_entry || k.entry == address;
    if (code_there(k)) {
      entered = &k;
      break;
    }
  }
  if (!entered && !at_an_entry) return left + ", not at the kernel entry " + hex(kernels.front().entry);
  if (!entered) return left + ", the kernel entry, but the kernel's code is not there";
  // The kernel's own ELF may name such an entry: the processor takes a PC
  // alignment fault there before the kernel's first instruction runs.
  if (address % 4)
    return left + ", the kernel entry, which is not 4-byte aligned: the processor faults there";
  if (!called_from_loader)
    return left + ", the kernel entry, by a jump, not by the loader's call (x30 " + hex(return_address) + ")";
  return "";
}

}   // namespace qvsim
