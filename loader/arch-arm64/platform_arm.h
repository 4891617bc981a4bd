// The 64-bit ARM part of every platform: processor identification for the
// kernel, the exception-level check, and the jump into the kernel.
#pragma once

#include <stdint.h>

#include "loader/platform.h"

enum class EL_Support : uint32_t { EL2 = 0, EL1 = 1, Unknown = 2 };

class Platform_arm : public Platform {
public:
  // Set-up.
  void attach_device_tree(Internal_module_list *) override {}
  void add_platform_regions() override {}
  void add_cpu_boot_region() override;
  uint64_t loader_to_phys(uint64_t addr) override;
  uint64_t phys_to_loader(uint64_t addr) override;
  // Placement: one node, 0.
  unsigned first_node() override { return 0; }
  unsigned node_count() override { return 1; }
  unsigned current_node() override { return 0; }
  // Hand-off.
  void setup_kernel_config(qv_kernel_info_t *kip) override;        // kernel_config.cpp
  void amend_kip(qv_kernel_info_t *) override {}
  void amend_kernel_options(Kernel_options *options) override;     // fallback release address
  [[noreturn]] void start_kernel(uint64_t entry) override;         // kernel_entry.cpp
  // The restart path.
  void restart_machine() override;   // spins forever

  // "arm:hyp" among the kernel's feature strings -> EL2, else EL1.
  void detect_kernel_type(qv_kernel_info_t *kip);

  EL_Support kernel_type = EL_Support::Unknown;
};

// The loader's CPU start-up area: link-time start, end (one past) and the
// fallback release address. All 0 when the loader carries none.
namespace cpu_boot {
uint64_t start();
uint64_t end();
uint64_t fallback_release_address();
} // namespace cpu_boot

// Writes the fallback release address into a kernel options record:
// all ones, DMB ISH, then the fallback address.
void write_fallback_release_address(Kernel_options *options);
