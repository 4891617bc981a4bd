// Internal to the simulated machine: the reset hooks of its parts, called
// by sim::reset().
#pragma once

namespace sim {
void unmap_all_ram();
void reset_bus();
void reset_cpu();
void reset_firmware();
void reset_loader_image();
void reset_serial_and_transcript();
void reset_run_state();
} // namespace sim
