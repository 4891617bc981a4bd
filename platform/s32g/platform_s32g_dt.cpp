// The S32G as a device-tree platform: the tree from the boot stage, RAM
// and reserved memory from it, and the CPU release address for the kernel.
#include <stdint.h>

#include "formats/kernel_options.h"
#include "formats/le.h"
#include "loader/arch-arm64/platform_arm.h"
#include "loader/dt.h"
#include "platform/s32g/platform_s32g.h"
#include "port/port.h"

// The direct entry saves x0, where the boot protocol passes the tree; the
// UEFI entry saves nothing, so the answer there is 0 and no tree attaches.
uint64_t Platform_s32g::boot_fdt_address() { return port::boot_args()[0]; }

void Platform_s32g::attach_device_tree(Internal_module_list *list) {
  dt.init(boot_fdt_address());
  if (dt.have_fdt())
    list->push_front(&fdt_module);
}

void Platform_s32g::detect_ram() {
  dt.check_have_fdt();
  dt.discover_memory();
}

void Platform_s32g::amend_kernel_options(Kernel_options *options) {
  if (dt.have_fdt()) {
    uint64_t a = dt.find_cpu_release_address();
    fmt::wr64(kopt::bytes(options) + kopt::off_cpu_release_address, a);
    if (a != ~0ull)
      return;
  }
  write_fallback_release_address(options);
}
