// A console for unit tests: collects what the loader prints and hands out
// queued keys. Hosted test code; include it after the host headers.
#pragma once

#include <deque>
#include <string>

#include "drivers/uart.h"
#include "port/host/sim.h"
#include "qvlibc/stdio.h"

class Capture_uart : public Uart {
public:
  bool init(const Register_block *) override { return true; }
  int get_char(bool blocking = true) const override {
    (void)blocking;
    sim::note_input_poll(!keys.empty());
    if (keys.empty()) return -1;
    int c = keys.front();
    keys.pop_front();
    return c;
  }
  int char_avail() const override { return keys.empty() ? 0 : 1; }
  int write(const char *data, uint64_t count, bool = true) const override {
    raw.append(data, size_t(count));
    return int(count);
  }

  // What was printed, with the "\r" the console puts before every "\n"
  // taken out again.
  std::string text() const {
    fflush(nullptr);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i)
      if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
    return out;
  }
  void clear() {
    fflush(nullptr);
    raw.clear();
  }

  mutable std::string raw;
  mutable std::deque<int> keys;
};
