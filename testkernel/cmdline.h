// What the kernel command line asks for: the kernel options as the loader
// must have translated them, and the test kernel's own expectations
// (options beginning with " -tk_", which the loader passes on untouched):
//   -tk_ram=BASE:SIZE      one RAM descriptor exactly like this (repeatable;
//                          when given, the RAM descriptors are exactly these)
//   -tk_release=ADDR       the CPU release address (default 0: the fallback)
//   -tk_loader_noserial    the loader itself got "-noserial" (flag bit 2)
//   -tk_mods=N             the module information block has N entries of the
//                          image's modules (".fdt" and ".tcg_log", which the
//                          loader adds where the firmware gives them, are
//                          checked when present and not counted)
//   -tk_el=N               the kernel is entered at exception level N
//   -tk_preset=BYTE        the loader got "-presetmem=BYTE": the released
//                          files of kernel, root pager and root task hold the
//                          byte (so they are not compared with the loaded
//                          programs), and the loaded programs hold no run of it
//   -tk_free=BASE:SIZE     with -tk_preset: the free RAM in this range (RAM
//                          outside every typed descriptor) holds the byte
//                          (repeatable)
//   -tk_fdt                a ".fdt" module with an intact tree is there, and
//                          the tree is described as root/0 (the loader's ".dtb")
//   -tk_tcglog             a ".tcg_log" module holds the TPM event log with the
//                          loader's measurements; it is printed as "tcglog: HEX"
//                          lines for the host to replay (without the option an
//                          event-log module that is there is checked all the
//                          same, and not printed)
//   -tk_arch=BASE:SIZE     one arch descriptor exactly like this (reserved
//                          memory), and nothing placed inside it (repeatable)
//   -tk_reset              the S32G build ends by resetting the board rather
//                          than spinning (QEMU's build ends through
//                          semihosting either way)
#pragma once

#include <stdint.h>

namespace tk {

struct Expected {
  uint32_t flags = 0;
  uint32_t kmemsize = 0, tbuf_entries = 0, out_buf = 0;
  bool qmon_cmd_given = false;
  char qmon_cmd[128] = {};
  bool utest_given = false;
  const char *utest_value = nullptr;   // points into the command line
  unsigned utest_len = 0;

  static constexpr unsigned max_ram = 8;
  unsigned n_ram = 0;
  uint64_t ram_base[max_ram] = {}, ram_size[max_ram] = {};
  bool ram_syntax_ok = true;
  uint64_t release = 0;
  bool loader_noserial = false;
  int mods = -1;
  int el = -1;
  int preset = -1;   // the byte, or -1
  static constexpr unsigned max_free = 4;
  unsigned n_free = 0;
  uint64_t free_base[max_free] = {}, free_size[max_free] = {};
  bool free_syntax_ok = true;
  bool fdt = false;
  bool tcglog = false;
  bool mmu_off = false;
  static constexpr unsigned max_arch = 4;
  unsigned n_arch = 0;
  uint64_t arch_base[max_arch] = {}, arch_size[max_arch] = {};
  bool arch_syntax_ok = true;
  bool reset = false;
};

// The loader's translation rules, written down again independently.
Expected parse_cmdline(const char *cmdline);

// Small string helpers shared by the checks.
const char *find(const char *hay, const char *needle);
uint64_t strlen(const char *s);
bool streq(const char *a, const char *b);
// strtol-like with base 0 ("0x" hex, leading 0 octal, else decimal), with
// optional leading whitespace and sign; *end after the number.
int64_t parse_long(const char *s, const char **end);
uint64_t parse_ulong(const char *s, const char **end);

} // namespace tk
