// The LINFlexD driver against the controller model: what the controller
// ends up doing, and the register traffic where the order matters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/s32g_machine.h"
#include "port/host/sim.h"
#include "drivers/linflexd_uart.h"
#include "drivers/register_block.h"
#include "drivers/uart.h"
#include "qvlibc/stdio.h"

namespace {

using Access = sim::Linflexd_model::Access;
using M = sim::Linflexd_model;

class Linflexd : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    model = sim::install_s32g_machine().uart;
  }
  void TearDown() override {
    // The console must let go of uart here, since uart is a member of this fixture and is
    // destroyed with it.
    set_console_uart(nullptr);
    sim::reset();
  }
  // Keeps the order of the log but drops reads, so the expected sequences do not depend on how
  // often the driver polls.
  std::vector<Access> writes() const {
    std::vector<Access> w;
    for (const Access &a : model->log)
      if (a.write) w.push_back(a);
    return w;
  }
  Mmio_register_block regs{0x401c8000, 0};
  Linflexd_uart uart;
  M *model = nullptr;
};

TEST_F(Linflexd, InitConfiguresInInitModeAndLeavesIt) {
  ASSERT_TRUE(uart.init(&regs));
  EXPECT_EQ(model->init_entries, 1u) << "the driver must wait until init mode shows";
  EXPECT_EQ(model->ignored_uartcr_writes, 0u) << "UARTCR written outside init mode";
  EXPECT_EQ(model->uartcr_value, 0x7bu);
  EXPECT_EQ(model->state, M::state_normal);
  EXPECT_EQ(model->lincr1_value, 0x90u);

  // Bit 0 of LINCR1 asks for init mode: 0x91 enters it and 0x90 leaves it, so the UARTCR and
  // UARTSR writes must lie between the two. UARTCR is written in two steps, first 0x1 and then the
  // full 0x7b.
  const std::vector<std::pair<uint64_t, uint64_t>> expect = {
      {M::lincr1, 0x91}, {M::uartcr, 0x1}, {M::uartcr, 0x7b}, {M::uartsr, 0x204}, {M::lincr1, 0x90}};
  auto w = writes();
  ASSERT_EQ(w.size(), expect.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].offset, expect[i].first) << i;
    EXPECT_EQ(w[i].value, expect[i].second) << i;
    EXPECT_EQ(w[i].width, 4u) << i;
  }
}

TEST_F(Linflexd, WritesBytesAndClearsTransmitFlag) {
  ASSERT_TRUE(uart.init(&regs));
  // Forgets the five writes made by init, so the count below covers the three bytes alone.
  model->log.clear();
  // The newline goes out as it is. Carriage returns are added on the console path, not by the
  // driver's write.
  EXPECT_EQ(uart.write("ok\n", 3, true), 3);
  EXPECT_EQ(model->transmitted, "ok\n");
  EXPECT_EQ(sim::console(), "ok\n");
  EXPECT_EQ(model->uartsr_value & M::uartsr_dtf, 0u);
  // Per byte: the 8-bit store, status polled, then the flag written back.
  auto w = writes();
  // Two writes for each of the three bytes. Even indexes are data stores and odd ones write the
  // transmit flag back, which clears it.
  ASSERT_EQ(w.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w[2 * i].offset, M::bdrl);
    EXPECT_EQ(w[2 * i].width, 1u);
    EXPECT_EQ(w[2 * i + 1].offset, M::uartsr);
    EXPECT_EQ(w[2 * i + 1].value, 2u);
  }
}

TEST_F(Linflexd, WriteOfNothingTouchesNoRegister) {
  // No register block has been handed over yet, so a zero length has to return before any register
  // access.
  EXPECT_EQ(uart.write("x", 0, true), 0) << "before init: no register block needed";
  ASSERT_TRUE(uart.init(&regs));
  model->log.clear();
  EXPECT_EQ(uart.write("x", 0, true), 0);
  EXPECT_TRUE(model->log.empty());
}

TEST_F(Linflexd, ConsoleOutputGetsCarriageReturns) {
  ASSERT_TRUE(uart.init(&regs));
  set_console_uart(&uart);
  printf("a\nb");
  // No newline follows the "b", so flush before looking at what the controller has sent.
  fflush(stdout);
  EXPECT_EQ(model->transmitted, std::string("\x61\x0d\x0a\x62"));
}

TEST_F(Linflexd, ReceivesQueuedBytesInOrder) {
  ASSERT_TRUE(uart.init(&regs));
  EXPECT_EQ(uart.get_char(false), -1);
  EXPECT_EQ(uart.char_avail(), 0);
  sim::queue_serial_input("hi\xff");
  EXPECT_NE(uart.char_avail(), 0);
  EXPECT_EQ(uart.get_char(false), 'h');
  EXPECT_EQ(uart.get_char(true), 'i');
  // A sign-extended 0xff would be -1, which is the result for "no input", and the byte would be
  // lost.
  EXPECT_EQ(uart.get_char(false), 0xff) << "bytes are returned as 0-255";
  EXPECT_EQ(uart.get_char(false), -1);
  set_console_uart(&uart);
  sim::queue_serial_input("k");
  EXPECT_EQ(console_getchar(), 'k');
}

TEST_F(Linflexd, GetCharWritesBackStatusWithReceptionFlags) {
  ASSERT_TRUE(uart.init(&regs));
  sim::queue_serial_input("z");
  // An error flag (bit 3) raised together with the byte.
  model->uartsr_value |= 1u << 3;
  model->log.clear();
  EXPECT_EQ(uart.get_char(false), 'z');
  auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].offset, M::uartsr);
  // The status as read, 0x200 | 0x8, joined with the fixed reception flags 0x204, makes 0x20c.
  // Writing 0x204 alone would leave the error flag of bit 3 set.
  EXPECT_EQ(w[0].value, 0x200u | 0x8u | 0x204u);
  EXPECT_EQ(model->uartsr_value, 0u) << "every flag that was set is cleared";
}

TEST_F(Linflexd, EnableRxIrqSwitchesOnlyTheReceiveInterrupt) {
  ASSERT_TRUE(uart.init(&regs));
  // Bits 0 and 15 stand for interrupts that belong to others. They must survive while bit 2 (0x4)
  // is switched: 0x8001 becomes 0x8005 and then 0x8001 again.
  model->linier_value = 0x8001;
  struct Case { bool enable; uint32_t expect; };
  // Enabling twice tells setting the bit from toggling it.
  for (const Case &c : {Case{true, 0x8005}, Case{true, 0x8005}, Case{false, 0x8001}}) {
    unsigned entries = model->init_entries;
    ASSERT_TRUE(uart.enable_rx_irq(c.enable));
    EXPECT_EQ(model->linier_value, c.expect);
    EXPECT_EQ(model->init_entries, entries + 1) << "LINIER is changed in init mode";
    EXPECT_EQ(model->state, M::state_normal);
    EXPECT_EQ(model->lincr1_value & 1u, 0u);
  }
}

// A controller that never reaches init mode: the wait is bounded and the
// driver goes on instead of hanging before any output.
class Dead_controller : public sim::Device {
public:
  uint64_t read(uint64_t, unsigned) override {
    ++reads;
    // Constant on every read, so a wait for a state change or for the transmit flag (bit 1, clear
    // in 0x2000) runs to its limit.
    return 0x2000;
  }
  void write(uint64_t off, unsigned, uint64_t v) override {
    // Collects what is stored at the data register's offset and ignores other writes.
    if (off == 0x38) sent.push_back(static_cast<char>(v));
  }
  unsigned long reads = 0;
  std::string sent;
};

TEST_F(Linflexd, DeadControllerDoesNotHangInit) {
  // Removes the machine that SetUp installed, so the dead controller can take over the same
  // address range.
  sim::reset();
  Dead_controller dead;
  sim::map_device(0x401c8000, 0x4000, &dead, false);
  // init reports the failure, but the driver keeps its register block, so the write below still
  // sends.
  EXPECT_FALSE(uart.init(&regs));
  EXPECT_EQ(dead.reads, linflexd::init_mode_reads + 1) << "bounded wait plus the LINCR1 read";
  dead.reads = 0;
  // Transmission that never completes: the bounded wait, then the next byte.
  EXPECT_EQ(uart.write("ab", 2, true), 2);
  EXPECT_EQ(dead.sent, "ab");
  // Each of the two bytes uses up its own full wait, with no further register reads.
  EXPECT_EQ(dead.reads, 2 * linflexd::tx_done_reads);
}

} // namespace
