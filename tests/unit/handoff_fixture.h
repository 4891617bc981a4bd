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
#include "tests/support/capture_console.h"
#include "tests/support/elf_writer.h"

#include "drivers/uart.h"
#include "loader/boot_modules.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

class Handoff_test : public ::testing::Test {
protected:
  static constexpr uint64_t ram_base = 0x80000000;
  static constexpr uint64_t ram_size = 0x10000000;   // 256 MiB

  void SetUp() override {
    sim::reset();
    ASSERT_NO_THROW(sim::add_ram(ram_base, ram_size));
    reset_boot_state();
    set_console_uart(&uart);
    uart.clear();
  }
  void TearDown() override {
    fflush(nullptr);
    set_console_uart(nullptr);
    sim::reset();
  }

  // The whole console text so far, without the "\r" that the console puts
  // before every "\n".
  std::string console() { return uart.text(); }
  void clear_console() { uart.clear(); }

  sim::Outcome run(const std::function<void()> &body) {
    sim::Outcome o = sim::run(body, 20);
    fflush(nullptr);
    return o;
  }
  // Runs body and expects it to end in a panic whose text is on the console.
  // text, and right behind it the restart path.
  void expect_panic(const std::function<void()> &body, const std::string &text) {
    sim::Outcome o = run(body);
    EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
    EXPECT_NE(console().find(text + restart_path), std::string::npos) << "console:\n" << console();
  }
  // The body's whole console is text and the restart path.
  void expect_only_panic(const std::function<void()> &body, const std::string &text) {
    sim::Outcome o = run(body);
    EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
    EXPECT_EQ(console(), text + restart_path);
  }
  static constexpr const char *restart_path = "\n\x1b[1mKey press reboots...\x1b[m\n";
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
                           const uint8_t *attributes = nullptr, uint64_t attributes_size = 0) {
    poke(pa, file);
    return Module{pa, pa + file.size(), name, attributes, attributes_size};
  }

  Capture_uart uart;
};
