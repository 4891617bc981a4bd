// The loader command line: every option of the loader, on whatever bytes
// the boot image carries. The text lies flush against the end of its RAM
// bank, its NUL the bank's last byte, so a read past the terminator faults.
#include <stddef.h>
#include <stdint.h>

#include "port/host/sim.h"
#include "tests/fuzz/harness.h"

#include "drivers/efi_firmware.h"
#include "loader/boot_tries.h"
#include "loader/globals.h"
#include "loader/options.h"
#include "qvlibc/string.h"

namespace {

// RAM that the options may describe and preset: small, so that presetting
// stays fast.
constexpr uint64_t ram_bank = 0x80000000, ram_bank_size = 0x40000;
// The command line's own bank (part of the boot image, not in the RAM list).
constexpr uint64_t text_bank = 0x90000000, text_bank_size = 0x1000;

const char *const options[] = {"-noserial", "-wait",  "-maxmem=", "-mem=",  "-modaddr",
                               "-presetmem=", "-onfail=", "-tries=", "-slot="};

// Presetting writes every free byte of the RAM list: only when all of it is
// simulated RAM (a "-mem=" range elsewhere describes memory this machine
// lacks, which is the user's word against the board, not a loader fault).
bool ram_list_is_simulated() {
  for (const Region *r = ram->begin(); r != ram->end(); ++r)
    if (!sim::is_ram(r->begin(), r->end() - r->begin() + 1)) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4000) return 0;   // a command line, not a file
  fuzz::fresh_machine();
  fuzz::map_ram(ram_bank, ram_bank_size);
  // The text with its terminator as the last byte of the bank.
  uint8_t text[4001];
  memcpy(text, data, size);
  text[size] = 0;
  const char *cmdline =
      reinterpret_cast<const char *>(port::phys_bytes(fuzz::place_at_end(text_bank, text_bank_size, text, size + 1)));

  // Under the firmware, whose variable store "-tries=" counts in (empty
  // for every input: a fresh machine).
  efi_firmware.image_handle = sim::image_handle();
  efi_firmware.system_table = sim::system_table();

  fuzz::run("loader options", [&] {
    // In the order the boot sequence reads them.
    apply_noserial(cmdline);
    wait_option(cmdline);
    read_onfail(cmdline);
    count_boot_try(cmdline);
    regions->init(regions_storage, regions_capacity, "regions");
    ram->init(ram_storage, ram_capacity, "RAM", maxmem_limit(cmdline));
    if (!add_mem_options(cmdline)) ram->add(Region::start_size(ram_bank, ram_bank_size, ".ram", Region::Ram, 0));
    ram->print_ram_summary(true);
    regions->add(Region::start_size(ram_bank + 0x1000, 0x2000, ".bootstrap", Region::Boot, 0));
    modaddr = read_modaddr(cmdline);
    uint8_t byte;
    if (read_presetmem(cmdline, &byte) && ram_list_is_simulated()) preset_free_ram(byte);

    // Every option's value position through the size parser as well.
    for (const char *o : options)
      for (const char *p = find_option(cmdline, o); p; p = find_option(p + 1, o)) {
        uint64_t v;
        const char *end;
        parse_size(p + strlen(o), &v, &end);
      }
  });
  return 0;
}
