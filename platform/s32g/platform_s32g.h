// The NXP S32G: a device-tree platform with the LINFlexD UART as console.
#pragma once

#include "loader/arch-arm64/platform_arm.h"
#include "loader/boot_modules.h"
#include "loader/dt.h"

class Platform_s32g : public Platform_arm, public Boot_modules_image_mode {
public:
  Platform_s32g();
  void bring_up() override;
  void detect_ram() override;                                     // platform_s32g_dt.cpp
  void add_platform_regions() override;                           // platform_s32g_dt.cpp
  Boot_modules *boot_modules() override { return static_cast<Boot_modules_image_mode *>(this); }
  bool matches_machine() override { return true; }
  void restart_machine() override;
  void attach_device_tree(Internal_module_list *list) override;   // platform_s32g_dt.cpp
  void amend_kernel_options(Kernel_options *options) override;    // platform_s32g_dt.cpp
  // With RAM from the firmware, claims what the boot placed from it first.
  [[noreturn]] void start_kernel(uint64_t entry) override;        // platform_s32g_dt.cpp
  virtual uint64_t boot_fdt_address();                            // platform_s32g_dt.cpp

  Dt_module fdt_module;   // ".fdt"
  Dt dt;
  Internal_module_list *internal_modules = nullptr;   // from attach_device_tree: a firmware tree joins it
  bool ram_from_firmware = false;                     // RAM from the firmware's tree or memory map
};

// The S32G's fixed addresses.
namespace s32g {
constexpr uint64_t linflexd_base = 0x401c8000;
constexpr uint64_t reset_byte_reg = 0x40078018;     // 8-bit store of 0x0f
constexpr uint64_t reset_regs = 0x40088000;         // 0x40088000..0x40088008
} // namespace s32g
