// The exec engine: runs the AArch64 code of the image's own stub,
// instruction by instruction (libunicorn), against the same simulated
// machine the host twin uses: RAM banks (mapped over the simulated RAM),
// device models (through the bus), the firmware model (through a fake
// UEFI in guest memory), the exception level and the identification
// registers. Hosted code.
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "port/host/sim.h"
#include "tools/qvsim/kernel_run.h"
#include "tools/qvsim/machine.h"
#include "tools/qvsim/report.h"
#include "tools/qvsim/sim_options.h"

namespace qvsim {

struct Exec_stats {
  uint64_t instructions = 0;   // instructions executed (sum over translated blocks run)
};

// Following the kernel: at_entry runs at the hand-off, before the first
// kernel instruction (everything the report shows of the hand-off is read
// there); then the kernel runs on the same machine until its end.
struct Kernel_follow {
  std::function<void(const sim::Outcome &)> at_entry;
  bool followed = false;   // the kernel was entered and run
  Kernel_run run;
};

// Runs the stub placed by place_image: its UEFI entry, or with dtb_addr its
// direct entry with the tree's address in x0. Returns the run's end; throws
// bimg::Input_error only if the emulator cannot be set up for the image.
// With follow, the kernel's code runs after the entry too.
sim::Outcome run_exec(const Options &o, const Placed_image &img, std::optional<uint64_t> dtb_addr,
                      Exec_stats *stats, Kernel_follow *follow = nullptr);

} // namespace qvsim
