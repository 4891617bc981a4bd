// Where the loader enters the kernel, known from the image alone: the exec
// engine takes execution that leaves the loader's code as the kernel entry
// only where the loader's own jump would go. Hosted code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/qvsim/machine.h"

namespace qvsim {

// One kernel module of the image (a record of kind 1).
struct Kernel_entry {
  uint64_t entry = 0;          // its ELF entry (e_entry)
  bool movable = false;        // it has a dynamic segment: the loader may move it
  std::vector<uint8_t> code;   // the file's first bytes at the entry, as the loader copies them
  // The boot image as placed, which holds the kernel's file as stored: its
  // code there is not a kernel the loader moved.
  uint64_t stored_begin = 0, stored_end = 0;
};

// The kernel modules of the image whose ELF header can be read.
std::vector<Kernel_entry> kernel_entries(const Placed_image &img);

// Why execution that left the loader's code at address is not the kernel
// entry, or empty if it is: the entry of one of the kernels (moved, for
// one that may move), the kernel's code there in simulated memory, an
// instruction's address (4-byte aligned), and reached by a call from the
// loader (return_address, x30, in its code).
std::string not_the_kernel_entry(const std::vector<Kernel_entry> &kernels, uint64_t address,
                                 uint64_t return_address, bool called_from_loader);

}   // namespace qvsim
