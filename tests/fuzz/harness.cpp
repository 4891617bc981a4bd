#include "tests/fuzz/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/host/sim.h"
#include "formats/format_error.h"
#include "tests/fuzz/harness_loader.h"

namespace fuzz {
namespace {

bool contains(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

[[noreturn]] void finding(const char *what, const std::string &why) {
  std::fprintf(stderr, "\n==== %s: %s\n---- loader console (tail) ----\n%s\n----\n", what, why.c_str(),
               console_text().c_str());
  std::fflush(stderr);
  std::abort();
}

} // namespace

void fresh_machine() {
  sim::reset();
  fresh_loader_state();
}

void map_ram(uint64_t base, uint64_t size) {
  try {
    sim::add_ram(base, size);
  } catch (const bimg::Input_error &e) {
    std::fprintf(stderr, "fuzz harness: %s\n", e.what());
    std::abort();
  }
}

uint64_t place_at_end(uint64_t bank_base, uint64_t bank_size, const uint8_t *data, size_t n) {
  uint64_t size = bank_size < n ? n : bank_size;
  size = (size + 4095) & ~uint64_t(4095);
  if (size == 0) size = 4096;
  map_ram(bank_base, size);
  uint64_t pa = bank_base + size - n;
  if (n) std::memcpy(port::phys_bytes(pa), data, n);
  return pa;
}

void run(const char *what, const std::function<void()> &body) {
  sim::Outcome o = sim::run(body, watchdog_seconds);
  // Outside the run, so the next input starts with an empty line buffer.
  flush_loader_output();
  // QV_FUZZ_SHOW=1 shows what the loader printed for each input (replaying
  // a single input by hand).
  static const bool show = std::getenv("QV_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "---- %s: %s %s\n%s\n", what, sim::end_name(o.end), o.reason.c_str(),
                         console_text().c_str());
  switch (o.end) {
  case sim::End::None:
  case sim::End::Kernel:
  case sim::End::Reset:
  case sim::End::Exit:   // "-onfail=exit": the loader's clean return to the firmware
    break;
  case sim::End::Panic:
    // A fault the simulation caught: the loader touched memory it does
    // not own. Every other panic is the loader's own clean stop.
    if (contains(o.reason, "access outside") || contains(o.reason, "unmapped")) finding(what, o.reason);
    break;
  case sim::End::Hang:
    // The restart path ends in a spin when there is no platform to reset.
    if (!sim::in_restart_path()) finding(what, "hang: " + o.reason);
    break;
  }
}

} // namespace fuzz
