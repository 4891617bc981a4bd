// The LINFlexD UART driver. The baud rate is left as the firmware
// programmed it; the driver only switches the controller to UART mode with
// 8-bit words and polls for every byte.

#include "drivers/linflexd_uart.h"

using namespace linflexd;

bool Linflexd_uart::wait_for_init_mode() const {
  for (unsigned long i = 0; i < init_mode_reads; ++i)
    if ((regs().linsr() & LINSR_STATE_MASK) == LINSR_STATE_INIT) return true;
  return false;
}

bool Linflexd_uart::init(const Register_block *rb) {
  _regs = rb;
  Registers r = regs();
  r.lincr1(LINCR1_INIT_CONFIG);
  bool in_init = wait_for_init_mode();
  r.uartcr(UARTCR_UART);
  r.uartcr(UARTCR_CONFIG);
  r.uartsr(UARTSR_RX_FLAGS);
  r.lincr1(r.lincr1() & ~LINCR1_INIT);
  return in_init;
}

int Linflexd_uart::write(const char *data, uint64_t count, bool) const {
  if (count == 0) return 0;
  Registers r = regs();
  for (uint64_t i = 0; i < count; ++i) {
    r.bdrl(static_cast<uint8_t>(data[i]));
    for (unsigned long n = 0; n < tx_done_reads; ++n)
      if (r.uartsr() & UARTSR_TX_DONE) break;
    // Cleared whether or not it came: the next byte goes out regardless.
    r.uartsr(UARTSR_TX_DONE);
  }
  return static_cast<int>(count);
}

int Linflexd_uart::char_avail() const { return regs().uartsr() & UARTSR_RX_READY; }

int Linflexd_uart::get_char(bool blocking) const {
  while (!char_avail())
    if (!blocking) return -1;
  Registers r = regs();
  uint32_t status = r.uartsr();
  uint8_t c = r.bdrm();
  // Writing back what was read clears every flag that came with the byte.
  r.uartsr(status | UARTSR_RX_FLAGS);
  return c;
}

bool Linflexd_uart::enable_rx_irq(bool enable) {
  Registers r = regs();
  r.lincr1(r.lincr1() | LINCR1_INIT);
  bool in_init = wait_for_init_mode();
  uint32_t ier = r.linier();
  r.linier(enable ? ier | LINIER_RX : ier & ~LINIER_RX);
  r.lincr1(r.lincr1() & ~LINCR1_INIT);
  return in_init;
}
