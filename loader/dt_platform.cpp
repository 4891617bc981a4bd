/*
 * Device-tree boards get their tree, RAM and CPU release address through these functions;
 * Dt_platform supplies its own tree, module and list, and attach_device_tree has to run before
 * detect_ram, which passes on the list pointer stored there.
 */
#include "loader/dt_platform.h"

#include "formats/kernel_options.h"
#include "formats/le.h"
#include "loader/arch-arm64/platform_arm.h"
#include "loader/firmware_ram.h"
#include "port/port.h"

void dt_attach_device_tree(Dt &dt, Dt_module &module, Internal_module_list *list, uint64_t address) {
  dt.init(address);
  if (dt.have_fdt())
    list->push_front(&module);
}

void dt_detect_ram(Dt &dt) {
  dt.check_have_fdt();
  dt.discover_memory();
}

void dt_amend_kernel_options(Dt &dt, Kernel_options *options) {
  if (dt.have_fdt()) {
    uint64_t a = dt.find_cpu_release_address();
    // The result is written even when it is all ones, meaning no address was found; the fallback
    // then runs just as it does without a tree.
    fmt::wr64(kopt::bytes(options) + kopt::off_cpu_release_address, a);
    if (a != ~0ull)
      return;
  }
  write_fallback_release_address(options);
}

uint64_t Dt_platform::boot_fdt_address() { return port::boot_args()[0]; }

void Dt_platform::attach_device_tree(Internal_module_list *list) {
  internal_modules = list;
  dt_attach_device_tree(dt, fdt_module, list, boot_fdt_address());
}

void Dt_platform::detect_ram() { ram_from_firmware = detect_ram_with_firmware(dt, fdt_module, internal_modules); }

void Dt_platform::amend_kernel_options(Kernel_options *options) { dt_amend_kernel_options(dt, options); }
