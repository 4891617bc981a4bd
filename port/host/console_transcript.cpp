// The console transcript and the serial line's receive queue.

#include "port/host/core.h"
#include "port/host/model_support.h"
#include "port/host/sim.h"

namespace sim {
namespace {
std::string transcript;
std::deque<uint8_t> serial;
} // namespace

const std::string &console() { return transcript; }
void console_append(char c) { transcript.push_back(c); }

void queue_serial_input(const std::string &bytes) {
  for (char c : bytes) serial.push_back(static_cast<uint8_t>(c));
}
std::deque<uint8_t> &serial_input() { return serial; }

void reset_serial_and_transcript() {
  transcript.clear();
  serial.clear();
}

} // namespace sim
