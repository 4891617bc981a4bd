// The S32G's LINFlexD controller in UART mode, as the loader's console.
#pragma once

#include <stdint.h>

#include "drivers/register_block.h"
#include "drivers/uart.h"

namespace linflexd {

// Register offsets (names as in the controller's reference manual).
constexpr uint64_t LINCR1 = 0x00;   // control 1
constexpr uint64_t LINIER = 0x04;   // interrupt enable
constexpr uint64_t LINSR = 0x08;    // status
constexpr uint64_t UARTCR = 0x10;   // UART mode control
constexpr uint64_t UARTSR = 0x14;   // UART mode status (write 1 to clear)
constexpr uint64_t BDRL = 0x38;     // transmit data (8 bits)
constexpr uint64_t BDRM = 0x3c;     // receive data (8 bits)

constexpr uint32_t LINCR1_INIT = 1u << 0;              // request initialisation mode
constexpr uint32_t LINCR1_INIT_CONFIG = 0x91;          // init request with bits 4 and 7
constexpr uint32_t LINIER_RX = 1u << 2;                // receive interrupt
constexpr uint32_t LINSR_STATE_MASK = 0xf000;          // controller state, bits 12-15
constexpr uint32_t LINSR_STATE_INIT = 0x1000;          // state 1: initialisation mode
constexpr uint32_t UARTCR_UART = 0x01;                 // UART mode
constexpr uint32_t UARTCR_CONFIG = 0x7b;               // UART, 8-bit words, tx and rx on
constexpr uint32_t UARTSR_TX_DONE = 1u << 1;           // transmission complete
constexpr uint32_t UARTSR_RX_READY = 1u << 9;          // a received byte is waiting
constexpr uint32_t UARTSR_RX_FLAGS = 0x204;            // bits 2 and 9, the reception flags

// Status reads a byte may take to go out before it counts as sent.
constexpr unsigned long tx_done_reads = 3000001;
// Status reads granted for entering initialisation mode. The controller
// gets there within a few bus cycles; one that never does must not hang the
// board silently before its first line of output, so the driver goes on.
constexpr unsigned long init_mode_reads = 10000000;

// Typed access to the registers above through a Register_block.
class Registers {
public:
  explicit Registers(const Register_block *r) : _r(r) {}
  uint32_t lincr1() const { return _r->read32(LINCR1); }
  void lincr1(uint32_t v) const { _r->write32(LINCR1, v); }
  uint32_t linier() const { return _r->read32(LINIER); }
  void linier(uint32_t v) const { _r->write32(LINIER, v); }
  uint32_t linsr() const { return _r->read32(LINSR); }
  void uartcr(uint32_t v) const { _r->write32(UARTCR, v); }
  uint32_t uartsr() const { return _r->read32(UARTSR); }
  void uartsr(uint32_t v) const { _r->write32(UARTSR, v); }
  void bdrl(uint8_t byte) const { _r->write8(BDRL, byte); }
  uint8_t bdrm() const { return _r->read8(BDRM); }

private:
  const Register_block *_r;
};

} // namespace linflexd

class Linflexd_uart : public Uart {
public:
  // Answers false only when the controller never showed initialisation
  // mode (the configuration then may not have taken).
  bool init(const Register_block *regs) override;
  int get_char(bool blocking = true) const override;
  int char_avail() const override;
  int write(const char *data, uint64_t count, bool blocking = true) const override;
  // Switches the receive interrupt (in initialisation mode). Not part of
  // the console: the loader polls and never calls it.
  bool enable_rx_irq(bool enable = true);

private:
  linflexd::Registers regs() const { return linflexd::Registers(_regs); }
  // Requests initialisation mode has been asked for; true once it shows.
  bool wait_for_init_mode() const;
};
