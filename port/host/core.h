// Internal to the simulated machine: the reset hooks of its parts, called
// by sim::reset().
#pragma once

#include <stdint.h>

#include "port/host/sim.h"

namespace sim {
void unmap_all_ram();
void reset_bus();
void reset_cpu();
void reset_firmware();
void reset_loader_image();
void reset_serial_and_transcript();
void reset_run_state();

// Ends the current run like end_run, from a C string: the jump out of the
// run skips destructors, so the simulation's own callers build no
// temporaries on the way.
[[noreturn]] void end_run_text(End end, const char *reason, uint64_t entry = 0);
} // namespace sim
