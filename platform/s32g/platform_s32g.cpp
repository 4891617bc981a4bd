// The NXP S32G platform: the LINFlexD UART as console and kernel console,
// and the S32G reset sequence.
#include "platform/s32g/platform_s32g.h"

#include "drivers/linflexd_uart.h"
#include "drivers/register_block.h"
#include "drivers/uart.h"
#include "formats/kernel_options.h"
#include "loader/globals.h"
#include "port/port.h"

namespace {

// What the kernel is told about its console. The loader itself does not
// program a baud rate: the controller keeps the one the firmware set.
constexpr uint32_t uart_base_rate = 0x016E1080;
constexpr uint32_t uart_baud = 115200;
constexpr uint16_t uart_irq = 114;
constexpr uint8_t uart_reg_shift = 0;

// The reset registers and the values of the reset sequence.
constexpr uint64_t reset_mode_reg = s32g::reset_regs + 0x4;
constexpr uint64_t reset_mode_update_reg = s32g::reset_regs + 0x8;
constexpr uint64_t reset_key_reg = s32g::reset_regs + 0x0;
constexpr uint16_t reset_key = 0x5AF0;

} // namespace

Platform_s32g::Platform_s32g() : fdt_module(&dt) {}

void Platform_s32g::bring_up() {
  // Bytes 0-7 of the description are not the platform's to write.
  uint8_t *u = kernel_uart;
  fmt::wr32(u + kopt::uart::off_base_rate, uart_base_rate);
  fmt::wr32(u + kopt::uart::off_baud, uart_baud);
  fmt::wr16(u + kopt::uart::off_irq, uart_irq);
  fmt::wr8(u + kopt::uart::off_reg_shift, uart_reg_shift);
  fmt::wr8(u + kopt::uart::off_access_kind, kopt::uart::access_kind_mmio32);
  fmt::wr64(u + kopt::uart::off_base_address, s32g::linflexd_base);
  loader_kernel_flags |= kopt::flags_uart;

  // Built on the first call only (plain guard flags: one CPU, no threads).
  static Mmio_register_block regs(s32g::linflexd_base, 0);
  static Linflexd_uart uart;
  // The result is not looked at: a controller that does not come up
  // leaves nothing better to print on.
  uart.init(&regs);
  set_console_uart(&uart);
}

void Platform_s32g::restart_machine() {
  port::mmio_write8(s32g::reset_byte_reg, 0x0F);
  port::mmio_write32(reset_mode_reg, 2);
  port::mmio_write32(reset_mode_update_reg, 1);
  port::mmio_write32(reset_key_reg, reset_key);
  port::mmio_write32(reset_key_reg, uint16_t(~reset_key));
}
