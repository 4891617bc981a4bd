// The loader's own options.
#include "loader/options.h"

#include "drivers/uart.h"
#include "loader/arch-arm64/physical_addresses.h"
#include "loader/globals.h"
#include "qvlibc/fatal.h"
#include "loader/platform.h"
#include "loader/restart.h"
#include "port/port.h"
#include "qvlibc/ctype.h"
#include "qvlibc/stdio.h"
#include "qvlibc/stdlib.h"
#include "qvlibc/string.h"

namespace {

// Distance from an option's occurrence to its value.
constexpr unsigned maxmem_value = 8;     // "-maxmem="
constexpr unsigned mem_value = 5;        // "-mem="
constexpr unsigned modaddr_value = 9;    // "-modaddr" and one separator character
constexpr unsigned presetmem_value = 11; // "-presetmem="
constexpr unsigned onfail_value = 8;     // "-onfail="

// The smallest "-modaddr" value for which ram_base + value reaches all ones
// (0xFFFFFFFF7FDFFFFF with the S32G's RAM base).
uint64_t modaddr_bound() { return ~0ull - config::ram_base; }

constexpr uint32_t noserial_flag = 1u << 2;

// find_option from position from on, judging the character before an
// occurrence within the whole command line.
const char *find_option_from(const char *cmdline, const char *from, const char *option) {
  if (!cmdline || !from) return nullptr;
  for (const char *p = strstr(from, option); p; p = strstr(p + 1, option))
    if (p == cmdline || isspace((unsigned char)p[-1])) return p;
  return nullptr;
}

} // namespace

int word_length(const char *s) {
  int n = 0;
  while (s[n] && !isspace((unsigned char)s[n])) ++n;
  return n;
}

const char *find_option(const char *cmdline, const char *option) {
  return find_option_from(cmdline, cmdline, option);
}

int parse_size(const char *text, uint64_t *value, const char **end) {
  char *stop;
  uint64_t v = strtoul(text, &stop, 0);
  *end = stop;
  // No digits at all read as 0, as strtoul answers: "-mem=512M@" places
  // RAM at address 0.
  if (v == ~0ull) return 1;
  unsigned shift = 0;
  switch (*stop) {
  case 'G': shift = 30; break;
  case 'M': shift = 20; break;
  case 'K':
  case 'k': shift = 10; break;
  default: break;
  }
  if (shift) {
    // A size whose unit carries it past 64 bits is as bogus as an overflow.
    if (v > (~0ull >> shift)) return 1;
    v <<= shift;
    ++*end;
  }
  *value = v;
  return 0;
}

uint64_t maxmem_limit(const char *cmdline) {
  const char *p = find_option(cmdline, "-maxmem=");
  if (!p) return ~0ull;
  uint64_t mib = strtoul(p + maxmem_value, nullptr, 10);
  // More MiB than the address space holds is no limit at all.
  if (mib > (~0ull >> 20)) return ~0ull;
  return mib << 20;
}

bool add_mem_options(const char *cmdline) {
  bool accepted = false;
  const char *from = cmdline;
  while (const char *opt = find_option_from(cmdline, from, "-mem=")) {
    from = opt + mem_value;
    uint64_t size, addr;
    const char *end;
    if (parse_size(from, &size, &end) || size == 0) continue;
    if (*end != '@') continue;
    if (parse_size(end + 1, &addr, &end)) continue;
    // Such a range cannot be described by a region; tell the user which
    // option was thrown away rather than stopping the boot.
    if (size - 1 > ~0ull - addr) {
      printf("  WARNING: ignoring '%.*s': range passes the end of the address space\n",
             word_length(opt), opt);
      continue;
    }
    if (beyond_physical_addresses(addr, size)) {
      printf("  WARNING: ignoring '%.*s': RAM beyond the processor's %u-bit physical addresses\n",
             word_length(opt), opt, physical_address_bits());
      continue;
    }
    ram->add(Region::start_size(addr, size, ".ram", Region::Ram, 0), Region_list::Overlap_refused);
    accepted = true;
  }
  return accepted;
}

uint64_t read_modaddr(const char *cmdline) {
  uint64_t m = config::default_modaddr;
  if (const char *p = find_option(cmdline, "-modaddr")) {
    // A command line that ends right after "-modaddr" has no value.
    if (p[modaddr_value - 1]) {
      uint64_t v = strtoul(p + modaddr_value, nullptr, 0);
      if (v >= modaddr_bound()) panic("Bogus '-modaddr 0x%lx' parameter\n", (unsigned long)v);
      m = config::ram_base + v;
    }
  }
  // Within the last page of the address space there is no page boundary to
  // round up to; all ones keeps the bound above everything, so no module
  // is placed below the requested address.
  if (m > ~0xfffull) return ~0ull;
  return (m + 0xfff) & ~0xfffull;
}

bool read_presetmem(const char *cmdline, uint8_t *byte) {
  const char *p = find_option(cmdline, "-presetmem=");
  if (!p) return false;
  *byte = uint8_t(strtoul(p + presetmem_value, nullptr, 0));
  return true;
}

void apply_noserial(const char *cmdline) {
  if (!find_option(cmdline, "-noserial")) return;
  // What was printed before the option still reaches the console.
  fflush(stdout);
  set_console_uart(nullptr);
  loader_kernel_flags |= noserial_flag;
}

void wait_option(const char *cmdline) {
  if (!find_option(cmdline, "-wait")) return;
  puts("\nQv Bootstrapper is waiting for key input to continue...");
  if (console_getchar() < 0)
    puts("   ...no key input available.");
  else
    puts("    ...going on.");
}

void read_onfail(const char *cmdline) {
  const char *p = find_option(cmdline, "-onfail=");
  if (!p) return;
  const char *value = p + onfail_value;
  const int n = word_length(value);
  if (n == 4 && !strncmp(value, "exit", 4))
    set_onfail(Onfail::Exit);
  else if (n == 5 && !strncmp(value, "reset", 5))
    set_onfail(Onfail::Reset);
  else
    printf("  WARNING: ignoring '%.*s': -onfail= takes exit or reset\n", word_length(p), p);
}

void preset_free_ram(uint8_t byte) {
  for (const Region *r = ram->begin(); r != ram->end(); ++r) {
    uint64_t cursor = r->begin();
    bool rest_covered = false;
    // In address order, and never moving the cursor back: a region added
    // with overlap permitted may stand before, or inside, another one, and
    // nothing recorded may be overwritten.
    for (const Region *g = regions->next_in_order(nullptr); g; g = regions->next_in_order(g)) {
      if (g->end() < cursor) continue;
      if (g->begin() > r->end()) break;
      if (cursor < g->begin()) verbose_memset(cursor, g->begin() - 1, byte);
      if (g->end() >= r->end()) {
        rest_covered = true;
        break;
      }
      cursor = g->end() + 1;
    }
    if (!rest_covered && cursor <= r->end()) verbose_memset(cursor, r->end(), byte);
  }
}

void verbose_memset(unsigned long begin, unsigned long end, qv_uint8_t value) {
  qv_assert(begin <= end);
  printf("Presetting memory %16lx - %16lx to '0x%x'\n", begin, end, value);
  memset(port::phys_to_ptr(begin), value, size_t(end - begin + 1));
}
