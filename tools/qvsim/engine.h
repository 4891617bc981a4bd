// The two ways qvsim runs a loader, behind one interface: the twin (the
// loader built for the host) and the exec engine (the image's own AArch64
// code on libunicorn). Both run on the simulated machine as it is set up
// (port/host/sim.h: RAM, devices, firmware model, CPU state), end a run in
// the same terms, learn of the loader's restart path at its restart
// function (the twin through port::note_restart_path, which that function
// calls; the exec engine by a hook on its first instruction, which the
// loader's boot record names) and read the loader's region lists through
// its boot record. Hosted code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "port/host/sim.h"
#include "tools/qvsim/boot_record_reader.h"
#include "tools/qvsim/machine.h"

namespace qvsim {

// How a run ended. The loader's run: Kernel (it jumped to the kernel
// entry), Panic, Reset, Hang or Exit (it returned to the firmware with
// Exit). The kernel's run (--follow-kernel): Spin (a wait loop), Reset
// (one after the platform's reset sequence, or a reset call), Exit (the
// semihosting exit call), Fault, Hang (a device model's stall), Budget
// (--kernel-budget instructions ran) or Timeout (the watchdog).
enum class End { Kernel, Panic, Reset, Hang, Exit, Spin, Fault, Budget, Timeout };

// The end's name in the report and on stderr: "kernel", "panic", ...
const char *end_name(End e);

// One run: the loader's or the kernel's.
struct Outcome {
  End end = End::Hang;
  std::string reason;
  uint64_t entry = 0;                    // End::Kernel: the kernel entry
  std::optional<uint64_t> exit_status;   // the kernel's semihosting exit: its status
  size_t console_from = 0;               // the run's part of the transcript begins here
  size_t mmio_from = 0;                  // likewise its stores in sim::mmio_writes()
};

// A run of the simulated machine as an outcome (sim::End::None, the body
// returned, as a hang: each engine says first what its entry's return is).
Outcome outcome_of(const sim::Outcome &o);

// Where the loader starts: its UEFI entry, or with a tree its direct entry,
// the tree's address as its first argument.
struct Entry {
  std::optional<uint64_t> tree;
};

// One engine serves one run after another: load() prepares a run of an
// image on the machine as set up now, whatever ran before, so that a
// caller that sets the machine up anew for each input can keep its engine.
class Engine {
public:
  virtual ~Engine() = default;
  virtual const char *name() const = 0;   // "exec" or "host", as the report gives it
  // Whether it runs the image's own code, or the loader built for the host.
  virtual bool runs_image_code() const = 0;

  // Prepares a run of img. Throws bimg::Input_error if the engine cannot be
  // set up for it.
  virtual void load(const Placed_image &img) = 0;
  // Runs the loader from entry until its run ends.
  virtual Outcome run_loader(const Entry &entry) = 0;
  // Whether run_kernel can follow the kernel past its entry.
  virtual bool runs_kernels() const = 0;
  // After a loader run that ended at the kernel entry: the kernel's own
  // code on the same machine until its end.
  virtual Outcome run_kernel() = 0;
  // The loader's region lists now.
  virtual Loader_lists loader_lists() const = 0;
  // Instructions run since load(), the kernel's included; 0 where the
  // engine does not count them.
  virtual uint64_t instructions() const = 0;
};

}   // namespace qvsim
