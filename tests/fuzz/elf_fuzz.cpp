// A module as ELF file: the pre-scan, the load, and the kernel's own
// records (info pages, options records) found through its program headers,
// then filled as the boot fills them.
//
// The file lies flush against the end of its own bank (the boot image's
// memory, not in the RAM list), so reading past it faults; the segments go
// to an 8 MiB RAM bank.
#include <stddef.h>
#include <stdint.h>

#include "port/host/sim.h"
#include "tests/fuzz/harness.h"

#include "loader/elf_loader.h"
#include "loader/globals.h"
#include "loader/init_kip.h"
#include "loader/kernel_options.h"

namespace {

constexpr uint64_t ram_bank = 0x80000000, ram_bank_size = 8ull << 20;
constexpr uint64_t module_bank = 0x90000000, module_bank_size = 0x1000;
constexpr uint64_t kernel_min_align = 2ull << 20;

char module_name[] = "kernel -wait";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz::fresh_machine();
  fuzz::map_ram(ram_bank, ram_bank_size);
  const uint64_t start = fuzz::place_at_end(module_bank, module_bank_size, data, size);

  fuzz::run("ELF module", [&] {
    ram->add(Region::start_size(ram_bank, ram_bank_size, ".ram", Region::Ram, 0));
    regions->add(Region::start_size(ram_bank, 0x10000, ".bootstrap", Region::Boot, 0));
    Module m{start, start + size, module_name, nullptr};
    uint64_t offset = 0;
    scan_elf(m, Region::Kern, &offset, 0, kernel_min_align);
    boot_info_t boot_info = {0, 0, 0};
    boot_info.kernel_entry = load_elf(m, "[KERNEL]", offset);
    for (unsigned node = 0; node < 2; ++node) {
      qv_kernel_info_t *kip = find_kip(m, offset, node);
      if (!kip) {
        if (node == 0) return;
        continue;
      }
      Kernel_options *opts = find_kernel_options(m, offset, node, kip);
      apply_kernel_cmdline("kernel -wait -kmemsize=64 -qmon_cmd=go -utest_opts=on", opts);
      fill_feature_placeholders("kernel -utest_opts=on", kip);
      init_kip(kip, &boot_info, nullptr, ram, regions);
    }
  });
  return 0;
}
