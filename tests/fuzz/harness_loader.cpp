// The loader-facing half of the harness: its console and its global state.
// (The qvlibc names replace the host's here, so nothing is reported from
// this file.)
#include "tests/fuzz/harness_loader.h"

#include <string>

#include "port/host/sim.h"

#include "drivers/uart.h"
#include "loader/globals.h"
#include "qvlibc/stdio.h"

namespace fuzz {
namespace {

constexpr size_t console_keep = 64 * 1024;
std::string transcript;

// Output is kept (the tail only); input is a key whenever one is asked
// for, so "-wait" and the restart path go on at once.
class Fuzz_uart : public Uart {
public:
  bool init(const Register_block *) override { return true; }
  int get_char(bool = true) const override {
    sim::note_input_poll(true);
    return ' ';
  }
  int char_avail() const override { return 1; }
  int write(const char *data, uint64_t count, bool = true) const override {
    transcript.append(data, size_t(count));
    if (transcript.size() > 2 * console_keep) transcript.erase(0, transcript.size() - console_keep);
    return int(count);
  }
};

Fuzz_uart uart;

} // namespace

void fresh_loader_state() {
  transcript.clear();
  set_console_uart(&uart);
  reset_boot_state();
  modaddr = 0;
}

void flush_loader_output() {
  set_console_uart(&uart);
  fflush(stdout);
}

const std::string &console_text() { return transcript; }

} // namespace fuzz
