// The PL011 UART of QEMU's virt machine, as the loader's console.
#pragma once

#include <stdint.h>

#include "drivers/register_block.h"
#include "drivers/uart.h"

namespace pl011 {

// Register offsets (names as in the controller's reference manual).
constexpr uint64_t UARTDR = 0x000;     // data: bits 0-7 the byte, 8-11 receive errors
constexpr uint64_t UARTECR = 0x004;    // error clear (write)
constexpr uint64_t UARTFR = 0x018;     // flags
constexpr uint64_t UARTIBRD = 0x024;   // integer baud divisor (never written)
constexpr uint64_t UARTFBRD = 0x028;   // fractional baud divisor (never written)
constexpr uint64_t UARTLCR_H = 0x02c;  // line control
constexpr uint64_t UARTCR = 0x030;     // control
constexpr uint64_t UARTIMSC = 0x038;   // interrupt mask set/clear
constexpr uint64_t UARTICR = 0x044;    // interrupt clear

constexpr uint32_t DR_DATA = 0xff;
constexpr uint32_t DR_ERRORS = 0xf00;         // framing, parity, break, overrun
constexpr uint32_t FR_BUSY = 1u << 3;         // still transmitting
constexpr uint32_t FR_RXFE = 1u << 4;         // receive FIFO empty
constexpr uint32_t FR_TXFF = 1u << 5;         // transmit FIFO full
constexpr uint32_t LCR_H_FEN = 1u << 4;       // FIFOs on
constexpr uint32_t LCR_H_WLEN_8 = 3u << 5;    // 8-bit words
constexpr uint32_t CR_UARTEN = 1u << 0;
constexpr uint32_t CR_LBE = 1u << 7;          // loop back
constexpr uint32_t CR_TXE = 1u << 8;
constexpr uint32_t CR_RXE = 1u << 9;
constexpr uint32_t IMSC_RXIM = 1u << 4;       // receive interrupt
constexpr uint32_t IMSC_RTIM = 1u << 6;       // receive timeout interrupt
constexpr uint32_t ICR_ALL = 0x7ff;

// Flag reads a byte may wait for room in the transmit FIFO (or for the
// line to go quiet) before the driver goes on regardless, as the LINFlexD
// driver does: a console that never drains must not hang the boot.
constexpr unsigned long tx_wait_reads = 3000001;

// Typed access to the registers above through a Register_block.
class Registers {
public:
  explicit Registers(const Register_block *r) : _r(r) {}
  uint32_t dr() const { return _r->read32(UARTDR); }
  void dr(uint8_t byte) const { _r->write32(UARTDR, byte); }
  void ecr(uint32_t v) const { _r->write32(UARTECR, v); }
  uint32_t fr() const { return _r->read32(UARTFR); }
  uint32_t lcr_h() const { return _r->read32(UARTLCR_H); }
  void lcr_h(uint32_t v) const { _r->write32(UARTLCR_H, v); }
  uint32_t cr() const { return _r->read32(UARTCR); }
  void cr(uint32_t v) const { _r->write32(UARTCR, v); }
  uint32_t imsc() const { return _r->read32(UARTIMSC); }
  void imsc(uint32_t v) const { _r->write32(UARTIMSC, v); }
  void icr(uint32_t v) const { _r->write32(UARTICR, v); }

private:
  const Register_block *_r;
};

} // namespace pl011

class Pl011_uart : public Uart {
public:
  // Keeps the firmware's baud rate; answers false only if the transmitter
  // never went quiet before the reconfiguration.
  bool init(const Register_block *regs) override;
  int get_char(bool blocking = true) const override;
  int char_avail() const override;
  int write(const char *data, uint64_t count, bool blocking = true) const override;
  // Switches the receive interrupts. Not part of the console: the loader
  // polls and never calls it.
  bool enable_rx_irq(bool enable = true);

private:
  pl011::Registers regs() const { return pl011::Registers(_regs); }
  // Polls the flag register until the bits in mask are clear; false when
  // the reads ran out.
  bool wait_flags_clear(uint32_t mask) const;
};
