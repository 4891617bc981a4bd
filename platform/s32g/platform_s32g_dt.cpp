// The S32G as a device-tree platform: the tree from the boot stage (or,
// under UEFI without "-mem=", RAM from the firmware), RAM and reserved
// memory from it, and the CPU release address for the kernel.
#include <stdint.h>

#include "loader/dt.h"
#include "loader/dt_platform.h"
#include "loader/firmware_claims.h"
#include "loader/firmware_memory.h"
#include "loader/firmware_ram.h"
#include "platform/s32g/platform_s32g.h"
#include "port/port.h"

// The direct entry saves x0, where the boot protocol passes the tree; the
// UEFI entry saves nothing, so the answer there is 0 and no tree attaches.
uint64_t Platform_s32g::boot_fdt_address() { return port::boot_args()[0]; }

void Platform_s32g::attach_device_tree(Internal_module_list *list) {
  internal_modules = list;
  dt_attach_device_tree(dt, fdt_module, list, boot_fdt_address());
}

void Platform_s32g::detect_ram() {
  ram_from_firmware = detect_ram_with_firmware(dt, fdt_module, internal_modules);
}

// With RAM from the firmware, the firmware's own memory is in that RAM and
// stays in use while the kernel starts (boot services are active); with
// "-mem=" or a handed-over tree the image or the tree says what to keep.
void Platform_s32g::add_platform_regions() {
  if (ram_from_firmware) keep_firmware_memory();
}

void Platform_s32g::amend_kernel_options(Kernel_options *options) { dt_amend_kernel_options(dt, options); }

// With RAM from the firmware the boot placed its programs and modules in
// memory the firmware still counts as free while its boot services run
// (the kernel is entered before they end): claimed from it, as on
// qemu-virt, the firmware's own tree excepted. With "-mem=" or a tree at
// the direct entry the firmware is not asked.
void Platform_s32g::start_kernel(uint64_t entry) {
  if (ram_from_firmware) claim_placed_memory(&dt);
  Platform_arm::start_kernel(entry);
}
