// QEMU's virt machine under UEFI: the PL011 UART as console, RAM from
// "-mem=" options, a device tree or the firmware, the firmware's own memory
// kept free.
#pragma once

#include "loader/arch-arm64/platform_arm.h"
#include "loader/boot_modules.h"
#include "loader/dt.h"
#include "loader/firmware_memory.h"
#include "loader/region.h"

class Platform_qemu_virt : public Platform_arm, public Boot_modules_image_mode {
public:
  Platform_qemu_virt() : fdt_module(&dt) {}
  void bring_up() override;
  void detect_ram() override;
  void add_platform_regions() override;
  Boot_modules *boot_modules() override { return static_cast<Boot_modules_image_mode *>(this); }
  bool matches_machine() override { return true; }
  void restart_machine() override;
  void attach_device_tree(Internal_module_list *list) override;
  void amend_kernel_options(Kernel_options *options) override;
  // Claims what the boot placed from the firmware, then enters the kernel.
  [[noreturn]] void start_kernel(uint64_t entry) override;
  virtual uint64_t boot_fdt_address();

  Dt_module fdt_module;   // ".fdt"
  Dt dt;
  Internal_module_list *internal_modules = nullptr;   // from attach_device_tree: a firmware tree joins it
  bool ram_from_firmware = false;                     // RAM from the firmware's tree or memory map
};

// The machine's fixed facts.
namespace qemu_virt {
constexpr uint64_t pl011_base = 0x09000000;
constexpr uint16_t pl011_irq = 33;            // SPI 1, seen as interrupt 32 + 1
constexpr uint32_t pl011_clock = 24000000;    // the UART reference clock
constexpr uint32_t console_baud = 115200;
} // namespace qemu_virt

