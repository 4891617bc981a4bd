// Console output on the S32G's LINFlexD in UART mode, as the loader left it
// (initialised, its baud rate the firmware's): one byte into BDRL, then
// wait for "transmission complete" in UARTSR and clear it, with a bound so
// that a dead UART cannot hang the run.
#include "console.h"
#include "platform.h"

namespace tk {
namespace {

constexpr uint64_t uartsr = 0x14;
constexpr uint64_t bdrl = 0x38;
constexpr uint32_t sr_dtf = 1u << 1;   // transmission complete
constexpr unsigned max_polls = 3000001;

// In .data, not .bss: it is set before the kernel checks that its bss
// arrived zero-filled.
[[gnu::section(".data.console")]] uint64_t base;

} // namespace

void console_attach(uint64_t b) { base = b; }

void uart_putc(char c)
{
  if (!base) return;
  *reinterpret_cast<volatile uint8_t *>(base + bdrl) = uint8_t(c);
  auto *sr = reinterpret_cast<volatile uint32_t *>(base + uartsr);
  for (unsigned i = 0; i < max_polls && !(*sr & sr_dtf); ++i) {}
  *sr = sr_dtf;
}

} // namespace tk
