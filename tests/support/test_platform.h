// Just enough platform for tests that run the boot modules or a whole boot
// on the simulated machine: the port's address conversions, an image-mode
// boot-module source, a settable number of nodes, and a reset and a kernel
// entry that end the simulated run. Header-only (it uses loader code);
// include it after the host headers.
#pragma once

#include <stdint.h>

#include "port/host/sim.h"

#include "loader/boot_modules.h"
#include "loader/platform.h"
#include "port/port.h"

namespace qvtest {

class Test_platform : public Platform {
public:
  explicit Test_platform(unsigned nodes = 1) : nodes(nodes) {}
  void bring_up() override {}
  void detect_ram() override {}
  void add_platform_regions() override {}
  Boot_modules *boot_modules() override { return &image; }
  bool matches_machine() override { return true; }
  uint64_t loader_to_phys(uint64_t a) override { return port::ptr_to_phys(reinterpret_cast<const void *>(uintptr_t(a))); }
  uint64_t phys_to_loader(uint64_t a) override { return uint64_t(reinterpret_cast<uintptr_t>(port::phys_to_ptr(a))); }
  unsigned node_count() override { return nodes; }
  unsigned first_node() override { return 0; }
  unsigned current_node() override { return 0; }
  void restart_machine() override { sim::end_run(sim::End::Reset, "reset"); }
  void attach_device_tree(Internal_module_list *) override {}
  void amend_kip(qv_kernel_info_t *) override {}
  void setup_kernel_config(qv_kernel_info_t *) override {}
  void amend_kernel_options(Kernel_options *) override {}
  void add_cpu_boot_region() override {}
  [[noreturn]] void start_kernel(uint64_t entry) override { sim::end_run(sim::End::Kernel, "kernel", entry); }
  int query() override { return 0; }

  unsigned nodes;
  Boot_modules_image_mode image;
};

} // namespace qvtest
