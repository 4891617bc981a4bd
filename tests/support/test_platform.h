// The one test platform: just enough platform for tests that select a
// platform, take the fatal path, run the boot modules or a whole boot on
// the simulated machine. The port's address conversions, an image-mode
// boot-module source, settable nodes, a settable answer to the machine
// probe, counters of probes, bring-ups and resets, and a reset and a
// kernel entry that end the simulated run (or a reset that is only
// counted). Tests derive from it for what they watch. Header-only (it uses
// loader code); include it after the host headers.
#pragma once

#include <stdint.h>

#include "port/host/sim.h"

#include "loader/boot_modules.h"
#include "loader/platform.h"
#include "port/port.h"

namespace qvtest {

class Test_platform : public Platform {
public:
  // What restart_machine does besides counting.
  enum class Reset { Ends_run, Counted_only };

  explicit Test_platform(unsigned nodes = 1) : nodes(nodes) {}
  void bring_up() override { ++bring_ups; }
  void detect_ram() override {}
  void add_platform_regions() override {}
  Boot_modules *boot_modules() override { return &image; }
  bool matches_machine() override {
    ++probes;
    return matches;
  }
  uint64_t loader_to_phys(uint64_t a) override {
    return port::ptr_to_phys(reinterpret_cast<const void *>(uintptr_t(a)));
  }
  uint64_t phys_to_loader(uint64_t a) override {
    return uint64_t(reinterpret_cast<uintptr_t>(port::phys_to_ptr(a)));
  }
  unsigned node_count() override { return nodes; }
  unsigned first_node() override { return first; }
  unsigned current_node() override { return current; }
  void restart_machine() override {
    ++restarts;
    if (reset == Reset::Ends_run) sim::end_run(sim::End::Reset, "reset");
  }
  void attach_device_tree(Internal_module_list *) override {}
  void amend_kip(qv_kernel_info_t *) override {}
  void setup_kernel_config(qv_kernel_info_t *) override {}
  void amend_kernel_options(Kernel_options *) override {}
  void add_cpu_boot_region() override {}
  [[noreturn]] void start_kernel(uint64_t entry) override { sim::end_run(sim::End::Kernel, "kernel", entry); }

  unsigned nodes;
  unsigned first = 0, current = 0;
  bool matches = true;
  Reset reset = Reset::Ends_run;
  unsigned probes = 0, bring_ups = 0, restarts = 0;
  Boot_modules_image_mode image;
};

}   // namespace qvtest
