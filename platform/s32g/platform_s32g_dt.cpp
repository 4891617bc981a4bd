// The S32G as a device-tree platform: the tree from the boot stage (or,
// under UEFI without "-mem=", RAM from the firmware), RAM and reserved
// memory from it, and the CPU release address for the kernel (all in
// Dt_platform); the firmware's memory kept, and what the boot placed
// claimed from it, where RAM came from the firmware.
#include "loader/firmware_claims.h"
#include "loader/firmware_memory.h"
#include "platform/s32g/platform_s32g.h"

// With RAM from the firmware, the firmware's own memory is in that RAM and
// stays in use while the kernel starts (boot services are active); with
// "-mem=" or a handed-over tree the image or the tree says what to keep.
void Platform_s32g::add_platform_regions() {
  if (ram_from_firmware) keep_firmware_memory();
}

// With RAM from the firmware the boot placed its programs and modules in
// memory the firmware still counts as free while its boot services run
// (the kernel is entered before they end): claimed from it, as on
// qemu-virt, the firmware's own tree excepted. With "-mem=" or a tree at
// the direct entry the firmware is not asked.
void Platform_s32g::start_kernel(uint64_t entry) {
  if (ram_from_firmware) claim_placed_memory(&dt);
  Platform_arm::start_kernel(entry);
}
