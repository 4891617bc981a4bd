// Boot counting: one non-volatile UEFI variable per slot, counted up
// before each boot, deleted (or set to 0) by the booted system once it
// has come up.
#include "loader/boot_tries.h"

#include <stdint.h>

#include "formats/boot_tries.h"
#include "loader/firmware_memory.h"
#include "loader/globals.h"
#include "loader/options.h"
#include "loader/restart.h"
#include "port/firmware.h"
#include "qvlibc/fatal.h"
#include "qvlibc/stdio.h"
#include "qvlibc/stdlib.h"
#include "qvlibc/string.h"

namespace {

constexpr unsigned tries_value = 7;   // "-tries="
constexpr unsigned slot_value = 6;    // "-slot="

// The slot name after "-slot=" into name (NUL-terminated); false if it is
// empty, too long or has a character a slot name may not have.
bool read_slot_name(const char *cmdline, char (&name)[tries::max_slot_name + 1]) {
  const char *p = find_option(cmdline, "-slot=");
  if (!p) return false;
  const char *v = p + slot_value;
  const int n = word_length(v);
  if (n < 1 || n > int(tries::max_slot_name)) return false;
  for (int i = 0; i < n; ++i)
    if (!tries::slot_name_char(v[i])) return false;
  memcpy(name, v, size_t(n));
  name[n] = 0;
  return true;
}

}   // namespace

void count_boot_try(const char *cmdline) {
  const char *opt = find_option(cmdline, "-tries=");
  if (!opt) return;
  char *end;
  const unsigned long limit = strtoul(opt + tries_value, &end, 0);
  if (end == opt + tries_value || limit == 0 || limit > 0xffffffffu || word_length(end) != 0) {
    printf("  WARNING: ignoring '%.*s': -tries= takes a number of tries from 1 on\n", word_length(opt), opt);
    return;
  }
  char slot[tries::max_slot_name + 1];
  if (!read_slot_name(cmdline, slot)) {
    printf("  WARNING: -tries=%lu needs -slot=NAME (1 to %u of A-Z a-z 0-9 . _ -): boots are not counted\n",
           limit, tries::max_slot_name);
    return;
  }
  if (!started_by_uefi()) {
    printf("  WARNING: slot %s: no UEFI variables without firmware: boots are not counted\n", slot);
    return;
  }

  uint16_t name[tries::name_prefix_size + tries::max_slot_name + 1];
  unsigned k = 0;
  for (const char *c = tries::name_prefix; *c; ++c) name[k++] = uint8_t(*c);
  for (const char *c = slot; *c; ++c) name[k++] = uint8_t(*c);
  name[k] = 0;
  port::fw::Guid guid;
  memcpy(guid.bytes, tries::vendor_guid, sizeof guid.bytes);

  uint8_t value[8];
  uint64_t size = sizeof value;
  uint64_t st = port::fw::get_variable(name, guid, nullptr, &size, value);
  uint32_t used = 0;
  if (st == 0 && size == tries::value_size) {
    used = tries::read_count(value);
  } else if (st == 0 || st == port::fw::status_buffer_too_small) {
    printf("  WARNING: slot %s: its try count holds %lu bytes, not %u: counted from 0\n", slot,
           (unsigned long)size, tries::value_size);
  } else if (st != port::fw::status_not_found) {
    printf("  WARNING: slot %s: its try count cannot be read (status 0x%lx): boots are not counted\n", slot,
           (unsigned long)st);
    return;
  }

  if (used >= limit) {
    // A refused slot is a failure the firmware should move past.
    if (onfail == Onfail::Key) set_onfail(Onfail::Exit);
    panic("slot %s: %u tries used, not booting it", slot, used);
  }
  tries::write_count(value, used + 1);
  st = port::fw::set_variable(name, guid, tries::attributes, tries::value_size, value);
  if (st) {
    printf("  WARNING: slot %s: this boot cannot be counted (status 0x%lx): booting it uncounted\n", slot,
           (unsigned long)st);
    return;
  }
  printf("  Slot %s: try %u of %lu\n", slot, used + 1, limit);
}
