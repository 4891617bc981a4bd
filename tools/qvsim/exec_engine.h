// The exec engine: runs the AArch64 code of the image's own stub,
// instruction by instruction (libunicorn), against the same simulated
// machine the host twin uses: RAM banks (mapped over the simulated RAM),
// device models (through the bus), the firmware model (through a fake
// UEFI in guest memory), the exception level and the identification
// registers. Hosted code.
#pragma once

#include <stdint.h>

#include <memory>

#include "tools/qvsim/engine.h"

namespace qvsim {

struct Exec_settings {
  unsigned el = 2;                   // the exception level the loader starts at
  unsigned watchdog_seconds = 0;     // the loader's and the kernel's runs together; 0: 30 s
  uint64_t kernel_budget = 0;        // instructions of the kernel's run; 0: no bound but the watchdog
  bool count_instructions = false;   // a hook on every block counts them (slower)
};

std::unique_ptr<Engine> make_exec_engine(const Exec_settings &s);

}   // namespace qvsim
