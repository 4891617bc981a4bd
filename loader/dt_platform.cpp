/*
 * Relies on dt_attach_device_tree running first, as RAM detection and the release address read the
 * tree it leaves in dt.
 */
#include "loader/dt_platform.h"

#include "formats/kernel_options.h"
#include "formats/le.h"
#include "loader/arch-arm64/platform_arm.h"

void dt_attach_device_tree(Dt &dt, Dt_module &module, Internal_module_list *list, uint64_t address) {
  dt.init(address);
  if (dt.have_fdt())
    list->push_front(&module);
}

void dt_detect_ram(Dt &dt) {
  dt.check_have_fdt();
  dt.discover_memory();
}

void dt_amend_kernel_options(Dt &dt, Kernel_options *options) {
  if (dt.have_fdt()) {
    uint64_t a = dt.find_cpu_release_address();
    fmt::wr64(kopt::bytes(options) + kopt::off_cpu_release_address, a);
    if (a != ~0ull)
      return;
  }
  // Reached without a tree, or after all ones was stored above.
  write_fallback_release_address(options);
}
