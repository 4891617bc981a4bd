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
  // For runs of many inputs (the fuzz targets on the binary):
  // called at the start of every block the loader's code runs (coverage);
  void (*block_probe)(uint64_t address, void *ctx) = nullptr;
  void *probe_ctx = nullptr;
  // a loader run that passes this many instructions (counted by blocks
  // begun) ends as a hang; 0: no bound but the watchdog;
  uint64_t loader_budget = 0;
  // a loader run ends as a panic, with the loader's message, where its
  // restart path begins, instead of waiting for a key that never comes.
  bool end_at_restart_path = false;
};

// The exec engine keeps its emulator, memory map, hooks and translations
// from one load() to the next while the machine (RAM banks, devices) and
// the extent of the loader's code stay the same: each run starts from the
// CPU state of a fresh emulator, with the firmware's memory written anew
// and the machine as the caller set it up (its RAM mapped and the image
// placed afresh); pages of code whose bytes changed lose their
// translations. A run that changed what is kept (it followed the kernel,
// mapped the TPM's log) makes the next load() start over.
std::unique_ptr<Engine> make_exec_engine(const Exec_settings &s);

}   // namespace qvsim
