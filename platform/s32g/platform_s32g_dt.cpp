// The S32G as a device-tree platform: the tree from the boot stage (or,
// under UEFI without "-mem=", RAM from the firmware), RAM and reserved
// memory from it, and the CPU release address for the kernel (all in
// Dt_platform); the firmware's memory kept where RAM came from it.
#include "loader/firmware_memory.h"
#include "platform/s32g/platform_s32g.h"

// With RAM from the firmware, the firmware's own memory is in that RAM and
// stays in use while the kernel starts (boot services are active); with
// "-mem=" or a handed-over tree the image or the tree says what to keep.
void Platform_s32g::add_platform_regions() {
  if (ram_from_firmware) keep_firmware_memory();
}
