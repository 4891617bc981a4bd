// QEMU's virt machine under UEFI: the PL011 UART as console, RAM from
// "-mem=" options or a device tree, the firmware's own memory kept free.
#pragma once

#include "loader/arch-arm64/platform_arm.h"
#include "loader/boot_modules.h"
#include "loader/dt.h"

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
};

// The machine's fixed facts.
namespace qemu_virt {
constexpr uint64_t pl011_base = 0x09000000;
constexpr uint16_t pl011_irq = 33;            // SPI 1, seen as interrupt 32 + 1
constexpr uint32_t pl011_clock = 24000000;    // the UART reference clock
constexpr uint32_t console_baud = 115200;
} // namespace qemu_virt

// True under the UEFI entry (the firmware handed over its system table);
// false at the direct entry, where no firmware call may be made.
bool started_by_uefi();

// The region names of the memory the firmware keeps (Arch, sub-type 0).
namespace efi_region {
extern const char reserved[];        // ".efi_reserved"
extern const char boot_services[];   // ".efi_boot_services"
extern const char runtime[];         // ".efi_runtime"
extern const char acpi[];            // ".efi_acpi"
extern const char mmio[];            // ".efi_mmio"
extern const char unusable[];        // ".efi_unusable"
extern const char persistent[];      // ".efi_persistent"
extern const char unaccepted[];      // ".efi_unaccepted"
} // namespace efi_region

// Claims from the firmware, with AllocatePages at their addresses, the
// pages of every Kern, Vigil0 and Root region of the regions list:
// program segments as EfiLoaderCode, everything else (modules, module
// information block, tree) as EfiLoaderData. Pages the loader owns already
// need no claim. Panics if the firmware refuses a page; does nothing
// without boot services.
void claim_placed_memory();

// The name under which a UEFI memory type is kept from the kernel and from
// placement, or null for memory that is free for them (conventional memory)
// or recorded elsewhere (the loader's own code and data).
const char *efi_region_name(uint32_t efi_memory_type);
