// QEMU's virt machine under UEFI: the PL011 UART as console, RAM from
// "-mem=" options, a device tree or the firmware, the firmware's own memory
// kept free.
#pragma once

#include "loader/dt_platform.h"
#include "loader/firmware_memory.h"
#include "loader/region.h"

// The board: boards/qemu_virt.h.
class Platform_qemu_virt : public Dt_platform {
public:
  void bring_up() override;
  void add_platform_regions() override;
  bool matches_machine() override { return true; }
  void restart_machine() override;
  // Claims what the boot placed from the firmware, then enters the kernel.
  [[noreturn]] void start_kernel(uint64_t entry) override;
};

// Claims from the firmware, with AllocatePages at their addresses, the
// pages of every Kern, Vigil0 and Root region of the regions list:
// program segments as EfiLoaderCode, everything else (modules, module
// information block, tree) as EfiLoaderData. Pages the loader owns already
// need no claim, nor does the region exactly over firmware_tree (a tree
// the firmware passed on, in memory it keeps). Panics if the firmware
// refuses a page; does nothing without boot services.
void claim_placed_memory(const Region *firmware_tree = nullptr);
