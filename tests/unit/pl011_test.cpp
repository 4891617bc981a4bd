// The PL011 driver against the register model: initialisation keeps the
// firmware's baud rate and switches the UART on, output waits for room in
// the FIFO and never hangs, input arrives in order, errors are cleared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/pl011_model.h"
#include "port/host/sim.h"

#include "drivers/pl011_uart.h"
#include "drivers/register_block.h"
#include "drivers/uart.h"
#include "qvlibc/stdio.h"

namespace {

class Pl011 : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    model = sim::install_qemu_virt_machine().uart;
  }
  void TearDown() override {
    fflush(stdout);
    set_console_uart(nullptr);
  }
  unsigned writes_to(uint64_t offset) const {
    unsigned n = 0;
    for (const auto &a : model->log)
      if (a.write && a.offset == offset) ++n;
    return n;
  }

  sim::Pl011_model *model = nullptr;
  Mmio_register_block regs{sim::qemu_virt_pl011_base, 0};
  Pl011_uart uart;
};

// Whatever state the firmware left the control register in, init ends with
// UART, transmitter and receiver on and loop-back off; flow-control bits
// the firmware chose stay; the divisors are never written.
TEST_F(Pl011, InitSwitchesOnAndKeepsTheBaudRate) {
  struct Case { const char *what; uint32_t cr_before; uint32_t cr_after; };
  const Case cases[] = {
    {"as the firmware leaves it", 0x301, 0x301},
    {"disabled", 0x000, 0x301},
    {"transmitter only", 0x101, 0x301},
    {"loop-back on", 0x381, 0x301},
    {"with RTS asserted", 0x0b01, 0x0b01},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    model->cr_value = c.cr_before;
    model->ibrd_value = 26;
    model->fbrd_value = 3;
    model->lcr_h_value = 0x60;   // 8 bits, FIFOs off
    EXPECT_TRUE(uart.init(&regs));
    EXPECT_EQ(model->cr_value, c.cr_after);
    EXPECT_EQ(model->lcr_h_value, 0x70u);   // 8 bits, FIFOs on
    EXPECT_EQ(model->imsc_value, 0u);
    EXPECT_EQ(model->icr_writes, 1u);
    EXPECT_EQ(model->lcr_h_writes_while_enabled, 0u);
    EXPECT_EQ(writes_to(sim::Pl011_model::ibrd) + writes_to(sim::Pl011_model::fbrd), 0u);
    EXPECT_EQ(model->ibrd_value, 26u);
    EXPECT_EQ(model->fbrd_value, 3u);
  }
}

// Bytes the firmware still has in flight leave before the UART is switched
// off for the reconfiguration.
TEST_F(Pl011, InitWaitsForTheFirmwaresLastBytes) {
  model->tx_level = 5;
  ASSERT_TRUE(uart.init(&regs));
  bool seen_write = false, busy_before_write = false;
  uint64_t last_fr = ~0ull;
  for (const auto &a : model->log) {
    if (!a.write && a.offset == sim::Pl011_model::fr) last_fr = a.value;
    if (a.write && !seen_write) {
      seen_write = true;
      busy_before_write = (last_fr & sim::Pl011_model::fr_busy) != 0;
    }
  }
  EXPECT_TRUE(seen_write);
  EXPECT_FALSE(busy_before_write);
  EXPECT_EQ(model->tx_level, 0u);
}

// Every byte goes out, in order, none dropped, also when more are written
// than the FIFO holds; a write of nothing touches no register.
TEST_F(Pl011, WriteSendsEveryByteInOrder) {
  ASSERT_TRUE(uart.init(&regs));
  for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(17), size_t(300)}) {
    SCOPED_TRACE(n);
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(char('!' + i % 90));
    model->transmitted.clear();
    size_t accesses = model->log.size();
    EXPECT_EQ(uart.write(text.data(), n), int(n));
    EXPECT_EQ(model->transmitted, text);
    EXPECT_EQ(model->dropped, "");
    if (n == 0) {
      EXPECT_EQ(model->log.size(), accesses);
    }
  }
}

// As the console, with the write hook's "\r" before "\n", into the
// simulation's transcript.
TEST_F(Pl011, ConsoleOutputReachesTheTranscript) {
  ASSERT_TRUE(uart.init(&regs));
  set_console_uart(&uart);
  printf("a\nb");
  fflush(stdout);
  EXPECT_EQ(sim::console(), "a\r\nb");
  EXPECT_EQ(model->transmitted, "a\r\nb");
}

// A register block whose transmit FIFO never has room (a stuck line).
class Stuck_block : public Register_block {
public:
  uint8_t read8(uint64_t) const override { return 0; }
  uint16_t read16(uint64_t) const override { return 0; }
  uint32_t read32(uint64_t off) const override {
    if (off == pl011::UARTFR) { ++fr_reads; return pl011::FR_TXFF | pl011::FR_BUSY | pl011::FR_RXFE; }
    return 0;
  }
  void write8(uint64_t, uint8_t) const override {}
  void write16(uint64_t, uint16_t) const override {}
  void write32(uint64_t off, uint32_t v) const override {
    if (off == pl011::UARTDR) data.push_back(char(v));
  }
  uint64_t addr(uint64_t off) const override { return off; }
  mutable unsigned long fr_reads = 0;
  mutable std::string data;
};

TEST(Pl011Stuck, OutputOnAStuckLineEndsAndInitSaysSo) {
  Stuck_block stuck;
  Pl011_uart uart;
  EXPECT_FALSE(uart.init(&stuck));
  EXPECT_EQ(stuck.fr_reads, pl011::tx_wait_reads);
  stuck.fr_reads = 0;
  EXPECT_EQ(uart.write("ok", 2), 2);
  EXPECT_EQ(stuck.data, "ok");
  EXPECT_EQ(stuck.fr_reads, 2 * pl011::tx_wait_reads);
}

// Received bytes come in order; without one waiting, a non-blocking read
// answers -1; with the receiver off nothing arrives.
TEST_F(Pl011, InputArrivesInOrder) {
  ASSERT_TRUE(uart.init(&regs));
  sim::queue_serial_input("xy\r");
  EXPECT_NE(uart.char_avail(), 0);
  EXPECT_EQ(uart.get_char(false), 'x');
  EXPECT_EQ(uart.get_char(true), 'y');
  EXPECT_EQ(uart.get_char(false), '\r');
  EXPECT_EQ(uart.char_avail(), 0);
  EXPECT_EQ(uart.get_char(false), -1);

  model->cr_value &= ~sim::Pl011_model::cr_rxe;
  sim::queue_serial_input("z");
  EXPECT_EQ(uart.char_avail(), 0);
  EXPECT_EQ(uart.get_char(false), -1);
}

// A byte received with a framing error still counts, and the error is
// cleared so that it does not stick to the next byte.
TEST_F(Pl011, ReceiveErrorsAreCleared) {
  ASSERT_TRUE(uart.init(&regs));
  model->error_flags = 0x100;   // framing error
  sim::queue_serial_input("k");
  EXPECT_EQ(uart.get_char(false), 'k');
  EXPECT_EQ(model->error_flags, 0u);
  EXPECT_EQ(writes_to(sim::Pl011_model::ecr), 1u);
}

TEST_F(Pl011, ReceiveInterruptSwitch) {
  ASSERT_TRUE(uart.init(&regs));
  EXPECT_TRUE(uart.enable_rx_irq(true));
  EXPECT_EQ(model->imsc_value, pl011::IMSC_RXIM | pl011::IMSC_RTIM);
  EXPECT_TRUE(uart.enable_rx_irq(false));
  EXPECT_EQ(model->imsc_value, 0u);
}

} // namespace
