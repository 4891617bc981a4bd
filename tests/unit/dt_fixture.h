// Shared set-up of the device-tree tests: a console that keeps the text,
// a simulated machine, and blobs placed at the very end of a RAM bank so
// that any read past the blob faults instead of passing unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "port/host/sim.h"
#include "tests/support/capture_console.h"
#include "tests/support/dts.h"

#include "drivers/uart.h"
#include "loader/dt.h"
#include "port/port.h"
#include "qvlibc/stdio.h"

namespace dt_test {


class Dt_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    set_console_uart(nullptr);
    fflush(stdout);
    set_console_uart(&uart);
  }
  void TearDown() override {
    fflush(stdout);
    set_console_uart(nullptr);
  }

  // Everything printed so far (standard output flushed first).
  std::string console() { return uart.text(); }
  void clear_console() { uart.clear(); }

  // A bank of whole pages at bank_base whose last bytes are the blob;
  // returns the blob's physical address.
  uint64_t place(const std::vector<uint8_t> &blob, uint64_t bank_base = 0x90000000) {
    uint64_t size = (blob.size() + 0xfff) & ~0xfffull;
    if (size == 0) size = 0x1000;
    EXPECT_NO_THROW(sim::add_ram(bank_base, size));
    uint64_t pa = bank_base + size - blob.size();
    std::copy(blob.begin(), blob.end(), static_cast<uint8_t *>(port::phys_to_ptr(pa)));
    return pa;
  }

  // Compiles the source, places the blob and attaches it.
  uint64_t attach(const std::string &dts, uint64_t bank_base = 0x90000000) {
    blob = testsupport::compile_dts(dts);
    uint64_t pa = place(blob, bank_base);
    run([&] { dt.init(pa); });
    return pa;
  }

  // Runs loader code on the simulated machine; a fault or a panic ends the
  // run and is reported in the outcome.
  // A watchdog turns a walk that never ends into a failed run.
  sim::Outcome run(const std::function<void()> &body) {
    return sim::run(
        [&] {
          body();
          fflush(stdout);
        },
        10);
  }
  // Runs loader code that must simply return.
  void run_ok(const std::function<void()> &body) {
    sim::Outcome o = run(body);
    EXPECT_EQ(o.end, sim::End::None) << sim::end_name(o.end) << ": " << o.reason;
  }

  Dt::Node node(const char *path) { return dt.node_by_path(path); }

  Capture_uart uart;
  Dt dt;
  std::vector<uint8_t> blob;
};

} // namespace dt_test
