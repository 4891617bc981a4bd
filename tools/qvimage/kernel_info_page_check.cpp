/*
 * Predicts from a kernel's ELF segments whether the loader's search for a kernel info page will
 * succeed, and adds an error or a warning to the findings if it may not. check_kernel_info_page
 * builds the Loaded_kernel view, then one of two searches walks its page boundaries and reads
 * memory through byte_at. Both searches return silently at the first match. They also remember
 * whether a byte they needed was unknown (-1), since that turns a certain failure into a possible
 * one.
 */
#include "kernel_info_page_check.h"

#include "loaded_kernel.h"

#include "formats/kip.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qvimage {

namespace {

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

using loaded::page;
using loaded::round_up_page;

constexpr unsigned first_node = 0;   // the first node of every arm64 platform

const char hint[] = " (docs/kernel-handoff.md: what a kernel must contain)";

// Through the program header: one page per node, 4096 bytes apart, each
// inside the loaded kernel, the first node's by its node byte.
void through_header(const std::string &label, const Loaded_kernel &k, Findings *f) {
  const Elf_segment &s = k.elf.kip;
  bool unknown = false;
  // Testing memsz first keeps the unsigned subtraction from wrapping; a segment below fixed_size
  // gives no iteration and ends in the "holds no page" message.
  for (uint64_t pos = 0; s.memsz >= kip::fixed_size && pos <= s.memsz - kip::fixed_size; pos += page) {
    const uint64_t p = s.paddr + pos;
    // p < s.paddr catches a sum that wrapped past the top of the address space.
    if (p < s.paddr || !k.holds(p, kip::fixed_size)) {
      f->errors.push_back(label + ": kernel info page at " + hex(p) +
                          " (program header of type 0x10) lies outside the kernel's loadable segments; the "
                          "loader stops with \"kernel info page at " +
                          hex(p).substr(2) + " lies outside the loaded kernel\"" + hint);
      return;
    }
    const int node = k.byte_at(p + kip::off_node);
    if (node == int(first_node)) return;
    // An unknown node byte does not end the scan, as a later page may still hold the node for
    // certain.
    unknown |= node < 0;
  }
  const std::string m = label + ": the kernel info page segment (program header of type 0x10, " +
      hex(s.paddr) + ", " + std::to_string(s.memsz) + " bytes) holds no page for node " +
      std::to_string(first_node);
  if (unknown)
    f->warnings.push_back(m +
                          " in the kernel's own bytes; the loader stops with \"No KIP found!\" unless the "
                          "RAM between its segments holds one");
  else
    f->errors.push_back(m + "; the loader stops with \"No KIP found!\"" + hint);
}

// Without the header: the first page boundary in the kernel's memory that
// holds the magic.
void by_magic(const std::string &label, const Loaded_kernel &k, Findings *f) {
  bool unknown = false;
  // The test a >= r.begin ends the inner loop where a += page wraps to an address below the range.
  for (const Loaded_kernel::Range &r : k.ranges)
    for (uint64_t a = round_up_page(r.begin); a >= r.begin && a < r.last; a += page) {
      uint32_t v = 0;
      bool known = true;
      for (unsigned i = 0; i < 4; ++i) {
        const int b = k.byte_at(a + i);
        known &= b >= 0;
        // Little-endian: bytes 01 02 03 04 give 0x04030201. An unknown byte enters as 0xff, but
        // known is then false and v is not compared.
        v |= uint32_t(b & 0xff) << (8 * i);
      }
      if (known && v == kip::magic) return;
      unknown |= !known;
    }
  const std::string m = label +
      ": no kernel info page: no program header of type 0x10, and no page boundary of "
      "its loadable segments holds the magic " +
      hex(kip::magic);
  if (unknown)
    f->warnings.push_back(m +
                          " in the kernel's own bytes; the loader stops with \"could not find kernel info "
                          "page\" unless the RAM between its segments holds one");
  else
    f->errors.push_back(m +
                        "; the loader stops with \"could not find kernel info page, maybe your kernel is "
                        "too old\"" +
                        hint);
}

}   // namespace

void check_kernel_info_page(const std::string &label, const Elf_program &elf, const uint8_t *file,
                            Findings *f) {
  const Loaded_kernel k(elf, file);
  if (elf.has_kip)
    through_header(label, k, f);
  else
    by_magic(label, k, f);
}

}   // namespace qvimage
