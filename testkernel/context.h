// What the test kernel learnt about its hand-off, shared by the checks.
#pragma once

#include <stdint.h>

#include "cmdline.h"
#include "formats/boot_limits.h"
#include "formats/kernel_options.h"
#include "formats/kip.h"
#include "formats/le.h"
#include "formats/mbi.h"

namespace tk {

// One memory descriptor of the info page, decoded.
struct Md {
  unsigned type, sub;
  bool flag;
  uint64_t first, last;   // inclusive
};

// One module entry of the module information block.
struct Mod {
  uint64_t kind, start, end, cmdline;
};

struct Context {
  uint8_t *kip = nullptr;
  uint8_t *kopt = nullptr;

  static constexpr unsigned max_md = 64;
  unsigned n_md = 0;
  Md md[max_md];

  uint64_t mbi = 0;          // 0: unusable
  static constexpr unsigned max_mods = bimg::limits.mbi_entries;
  unsigned n_mods = 0;
  Mod mods[max_mods];
  int first_of_kind[4] = {-1, -1, -1, -1};

  const char *cmdline = "";  // the kernel command line: MBI entry 0
  Expected exp;
};

// The loader hands over identity-mapped physical memory.
template <typename T = uint8_t> inline T *phys(uint64_t pa) { return reinterpret_cast<T *>(pa); }

// True if [pa, pa + size) lies inside one RAM descriptor.
bool in_ram(const Context &c, uint64_t pa, uint64_t size);
// The descriptor of type (and sub-type, unless negative) that holds
// [first, last], or null.
const Md *covering(const Context &c, unsigned type, int sub, uint64_t first, uint64_t last);
// Any descriptor other than RAM that shares a byte with [first, last].
const Md *typed_overlap(const Context &c, uint64_t first, uint64_t last);
// The module's file, if it is an ELF file in RAM.
const uint8_t *elf_of(const Context &c, int index);
// The modules the loader adds itself, named by their command line: ".fdt"
// (a tree it passes on) and ".tcg_log" (the firmware's TPM event log).
// They depend on the firmware, not on the image.
bool is_internal_module(const Mod &m);
// The module entries of the image's own modules (without the internal ones).
unsigned image_module_count(const Context &c);
// The first word of a module's command line as a NUL-terminated copy.
void first_word(const char *cmdline, char *out, unsigned size);

void check_entry(Context &c);
// With -tk_mmu_off (read by check_mbi): MMU and D-cache off at entry.
void check_entry_caches(Context &c);
void check_kip(Context &c);
void check_descriptors(Context &c);
void check_mbi(Context &c);
void check_programs(Context &c);
void check_options(Context &c);
void check_cpu_block(Context &c);
void check_preset(Context &c);
void check_event_log_module(const Context &c, unsigned index);

} // namespace tk
