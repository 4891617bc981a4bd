// The S32G as a device-tree platform: the tree from the boot stage, RAM
// and reserved memory from it, and the CPU release address for the kernel.
#include <stdint.h>

#include "loader/dt.h"
#include "loader/dt_platform.h"
#include "platform/s32g/platform_s32g.h"
#include "port/port.h"

// The direct entry saves x0, where the boot protocol passes the tree; the
// UEFI entry saves nothing, so the answer there is 0 and no tree attaches.
uint64_t Platform_s32g::boot_fdt_address() { return port::boot_args()[0]; }

void Platform_s32g::attach_device_tree(Internal_module_list *list) {
  dt_attach_device_tree(dt, fdt_module, list, boot_fdt_address());
}

void Platform_s32g::detect_ram() { dt_detect_ram(dt); }

void Platform_s32g::amend_kernel_options(Kernel_options *options) { dt_amend_kernel_options(dt, options); }
