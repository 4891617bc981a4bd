#include "drivers/pl011_uart.h"

using namespace pl011;

bool Pl011_uart::wait_flags_clear(uint32_t mask) const {
  for (unsigned long i = 0; i < tx_wait_reads; ++i)
    if (!(regs().fr() & mask)) return true;
  return false;
}

// The firmware has programmed the divisors for its console: they stay. The
// line is set to 8 bits with FIFOs, interrupts masked (the loader polls),
// and the UART with transmitter and receiver switched on. The line control
// is only written while the UART is disabled, after the last byte the
// firmware sent has left, so no character is cut.
bool Pl011_uart::init(const Register_block *r) {
  _regs = r;
  Registers reg = regs();
  bool quiet = wait_flags_clear(FR_BUSY);
  uint32_t cr = reg.cr();
  reg.cr(cr & ~CR_UARTEN);
  reg.lcr_h(LCR_H_WLEN_8 | LCR_H_FEN);
  reg.imsc(0);
  reg.icr(ICR_ALL);
  reg.cr((cr & ~CR_LBE) | CR_UARTEN | CR_TXE | CR_RXE);
  return quiet;
}

int Pl011_uart::write(const char *data, uint64_t count, bool) const {
  Registers reg = regs();
  for (uint64_t i = 0; i < count; ++i) {
    wait_flags_clear(FR_TXFF);
    reg.dr(static_cast<uint8_t>(data[i]));
  }
  return static_cast<int>(count);
}

int Pl011_uart::char_avail() const { return !(regs().fr() & FR_RXFE); }

int Pl011_uart::get_char(bool blocking) const {
  while (!char_avail())
    if (!blocking) return -1;
  uint32_t d = regs().dr();
  // A byte received with an error still counts as the key; the error
  // flags are cleared so they do not stick to the next one.
  if (d & DR_ERRORS) regs().ecr(0);
  return static_cast<int>(d & DR_DATA);
}

bool Pl011_uart::enable_rx_irq(bool enable) {
  Registers reg = regs();
  uint32_t m = reg.imsc();
  if (enable) m |= IMSC_RXIM | IMSC_RTIM;
  else m &= ~(IMSC_RXIM | IMSC_RTIM);
  reg.imsc(m);
  return true;
}
