// The exec engine: runs the AArch64 code of the image's own stub,
// instruction by instruction (libunicorn), against the same simulated
// machine the host twin uses: RAM banks (mapped over the simulated RAM),
// device models (through the bus), the firmware model (through a fake
// UEFI in guest memory), the exception level and the identification
// registers. Hosted code.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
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

namespace detail {
struct Engine;
}

// One exec engine for boot after boot (the fuzz targets): the emulator, its
// memory map and its hooks are set up at the first run and kept while the
// machine (RAM banks, devices) and the loader's code stay the same; each
// run starts from the CPU state of a fresh emulator, with the firmware's
// memory written anew and the machine as the caller set it up (its RAM
// mapped and the image placed afresh). Translations are kept: the loader's
// code is the same bytes. A run that changed what is kept (it wrote into
// the loader's code, followed the kernel) makes the next one start over.
class Exec_engine {
public:
  Exec_engine();
  ~Exec_engine();
  Exec_engine(const Exec_engine &) = delete;
  Exec_engine &operator=(const Exec_engine &) = delete;

  // Called at the start of every block the loader's code runs (coverage).
  using Block_probe = void (*)(uint64_t address, void *ctx);
  void set_block_probe(Block_probe probe, void *ctx);
  // A run of the loader that passes this many instructions (counted by
  // blocks begun) ends as a hang; 0: no bound but the watchdog.
  void set_budget(uint64_t instructions);
  // End a run as a panic, with the loader's message, once its restart path
  // begins (its prompt on the console), instead of waiting for a key that
  // never comes: where it goes on from there does not matter to the caller.
  void set_end_at_restart_path(bool end);

  // As run_exec below.
  sim::Outcome run(const Options &o, const Placed_image &img, std::optional<uint64_t> dtb_addr, Exec_stats *stats,
                   Kernel_follow *follow = nullptr);

private:
  std::unique_ptr<detail::Engine> _e;
};

// Runs the stub placed by place_image: its UEFI entry, or with dtb_addr its
// direct entry with the tree's address in x0. Returns the run's end; throws
// bimg::Input_error only if the emulator cannot be set up for the image.
// With follow, the kernel's code runs after the entry too.
sim::Outcome run_exec(const Options &o, const Placed_image &img, std::optional<uint64_t> dtb_addr,
                      Exec_stats *stats, Kernel_follow *follow = nullptr);

} // namespace qvsim
