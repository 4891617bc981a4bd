// The platform operations every device-tree platform shares: attach the
// tree handed over by the boot stage, take RAM from it (or from the
// firmware), and give the kernel the CPU release address; and the platform
// base that does them for the boards.
#pragma once

#include <stdint.h>

#include "loader/arch-arm64/platform_arm.h"
#include "loader/boot_modules.h"
#include "loader/dt.h"

struct Kernel_options;

// Attach the tree at address (0: none) and, if one is attached, offer it to
// the root task by putting its module at the front of the list.
void dt_attach_device_tree(Dt &dt, Dt_module &module, Internal_module_list *list, uint64_t address);
// RAM, reserved memory and the blob from the tree, which must be there.
void dt_detect_ram(Dt &dt);
// The spin-table release address from the tree, else the fallback.
void dt_amend_kernel_options(Dt &dt, Kernel_options *options);

// A board started with a device tree at the direct entry, or under UEFI
// (RAM from "-mem=" options, the firmware's tree or its memory map,
// loader/firmware_ram.cpp), its boot modules in the image. The board's
// platform adds its console, its reset and what memory to keep.
class Dt_platform : public Platform_arm, public Boot_modules_image_mode {
public:
  Dt_platform() : fdt_module(&dt) {}
  void detect_ram() override;
  Boot_modules *boot_modules() override { return static_cast<Boot_modules_image_mode *>(this); }
  void attach_device_tree(Internal_module_list *list) override;
  void amend_kernel_options(Kernel_options *options) override;
  // The direct entry saves x0, where the boot protocol passes the tree; the
  // UEFI entry saves nothing, so the answer there is 0 and no tree attaches.
  virtual uint64_t boot_fdt_address();

  Dt_module fdt_module;   // ".fdt"
  Dt dt;
  Internal_module_list *internal_modules = nullptr;   // from attach_device_tree: a firmware tree joins it
  bool ram_from_firmware = false;                     // RAM from the firmware's tree or memory map
};
