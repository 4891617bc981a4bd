// Whether the loader will find the kernel's info page for the first node,
// decided from the kernel file as the loader decides it from the loaded
// kernel: through the program header of type 0x10, or, without one, by the
// magic on a page boundary of the kernel's memory. An error where the
// loader certainly stops, a warning where the answer depends on what RAM
// held before the kernel was loaded.
#pragma once

#include <stdint.h>

#include <string>

#include "board_checks.h"
#include "elf_programs.h"

namespace qvimage {

// label names the kernel in the findings ("kernel 'orvane'"); elf is what
// read_elf_program found in file (its segments checked against the file).
void check_kernel_info_page(const std::string &label, const Elf_program &elf, const uint8_t *file,
                            Findings *f);

}   // namespace qvimage
