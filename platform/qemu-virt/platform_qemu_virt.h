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
