// Console output on QEMU's PL011: poll-mode writes at its fixed address.
#include "console.h"
#include "platform.h"

namespace tk {
namespace {

constexpr uint64_t uartdr = 0x000;
constexpr uint64_t uartfr = 0x018;
constexpr uint32_t fr_txff = 1u << 5;   // transmit FIFO full

volatile uint32_t *reg(uint64_t off) { return reinterpret_cast<volatile uint32_t *>(loader_uart.base + off); }

} // namespace

void console_attach(uint64_t) {}

void uart_putc(char c)
{
  while (*reg(uartfr) & fr_txff) {}
  *reg(uartdr) = uint8_t(c);
}

} // namespace tk
