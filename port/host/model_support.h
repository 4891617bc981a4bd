// What the device models and the firmware simulation need from the core of
// the simulated machine, beyond the public interface of sim.h.
#pragma once

#include <stdint.h>

#include <deque>

namespace sim {

// Bytes queued on the serial line (sim::queue_serial_input), oldest first.
// A UART model takes them from here.
std::deque<uint8_t> &serial_input();

// A reset device model saw its reset sequence complete: the next spin of
// the loader ends the run as a reset.
void note_reset();
bool reset_noted();

// The loader made progress that is not waiting for input (it transmitted):
// starts the count of consecutive empty input polls again.
void note_progress();

// A console UART with the injected never-ready fault was polled for its
// transmitter: after as many polls as input starvation takes, the run
// ends as a hang that says so.
void note_output_stall();

// True while sim::run is executing its body.
bool in_run();

} // namespace sim
