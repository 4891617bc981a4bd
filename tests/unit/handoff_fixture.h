// Shared set-up of the kernel hand-off tests: a simulated machine with one
// RAM bank, the two region lists, and a console that the tests read.
// Include this first in a test file (it brings the host headers before the
// loader's own).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "port/host/sim.h"
#include "tests/support/elf_writer.h"

#include "drivers/uart.h"
#include "loader/boot_modules.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

// Keeps everything written to the console; ends a run that waits for a key
// in the restart path, so a panic ends the run at once.
class Capture_uart : public Uart {
public:
  mutable std::string out;
  bool init(const Register_block *) override { return true; }
  int get_char(bool) const override {
    if (sim::in_restart_path()) sim::end_run(sim::End::Panic, "restart path");
    return -1;
  }
  int char_avail() const override { return 0; }
  int write(const char *data, uint64_t count, bool) const override {
    out.append(data, count);
    return int(count);
  }
  bool enable_rx_irq(bool) override { return false; }
};

class Handoff_test : public ::testing::Test {
protected:
  static constexpr uint64_t ram_base = 0x80000000;
  static constexpr uint64_t ram_size = 0x10000000;   // 256 MiB

  void SetUp() override {
    sim::reset();
    std::string error;
    ASSERT_TRUE(sim::add_ram(ram_base, ram_size, &error)) << error;
    ram->init(ram_storage, ram_capacity, "RAM");
    regions->init(regions_storage, regions_capacity, "regions");
    set_console_uart(&uart);
    fflush(nullptr);
    uart.out.clear();
  }
  void TearDown() override {
    fflush(nullptr);
    set_console_uart(nullptr);
    sim::reset();
  }

  // The whole console text so far, without the "\r" that the console puts
  // before every "\n".
  std::string console() {
    fflush(nullptr);
    std::string s;
    for (size_t i = 0; i < uart.out.size(); ++i)
      if (!(uart.out[i] == '\r' && i + 1 < uart.out.size() && uart.out[i + 1] == '\n')) s += uart.out[i];
    return s;
  }
  void clear_console() {
    fflush(nullptr);
    uart.out.clear();
  }

  sim::Outcome run(const std::function<void()> &body) {
    sim::Outcome o = sim::run(body, 20);
    fflush(nullptr);
    return o;
  }
  // Runs body and expects it to end in a panic whose text is on the console.
  void expect_panic(const std::function<void()> &body, const std::string &text) {
    sim::Outcome o = run(body);
    EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
    EXPECT_NE(console().find(text), std::string::npos) << "console:\n" << console();
  }
  void expect_completes(const std::function<void()> &body) {
    sim::Outcome o = run(body);
    EXPECT_EQ(o.end, sim::End::None) << o.reason << "\nconsole:\n" << console();
  }

  void add_ram(uint64_t begin, uint64_t end) { ram->add(Region(begin, end, ".ram", Region::Ram)); }

  static void poke(uint64_t pa, const std::vector<uint8_t> &bytes) {
    memcpy(port::phys_bytes(pa), bytes.data(), bytes.size());
  }
  static std::vector<uint8_t> peek(uint64_t pa, size_t n) {
    const uint8_t *p = port::phys_bytes(pa);
    return std::vector<uint8_t>(p, p + n);
  }
  static uint64_t rd64(uint64_t pa) {
    const uint8_t *p = port::phys_bytes(pa);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  static uint32_t rd32(uint64_t pa) {
    const uint8_t *p = port::phys_bytes(pa);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  static void fill(uint64_t pa, size_t n, uint8_t v) { memset(port::phys_bytes(pa), v, n); }

  // Places an ELF file in RAM at pa and returns its module view.
  static Module put_module(uint64_t pa, const std::vector<uint8_t> &file, const char *name,
                           const uint8_t *attributes = nullptr) {
    poke(pa, file);
    return Module{pa, pa + file.size(), name, attributes};
  }

  Capture_uart uart;
};
