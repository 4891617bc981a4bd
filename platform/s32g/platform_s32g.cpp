// The NXP S32G platform: the LINFlexD UART as console and kernel console,
// and the S32G reset sequence (both from boards/s32g.h).
#include "platform/s32g/platform_s32g.h"

#include "boards/s32g.h"
#include "drivers/linflexd_uart.h"
#include "drivers/register_block.h"
#include "drivers/uart.h"
#include "loader/globals.h"
#include "loader/kernel_options.h"
#include "port/port.h"

void Platform_s32g::bring_up() {
  describe_kernel_console(boards::s32g::uart);

  // Built on the first call only (plain guard flags: one CPU, no threads).
  static Mmio_register_block regs(boards::s32g::uart.base, 0);
  static Linflexd_uart uart;
  // The result is not looked at: a controller that does not come up
  // leaves nothing better to print on.
  uart.init(&regs);
  set_console_uart(&uart);
}

void Platform_s32g::restart_machine() {
  using namespace boards::s32g;
  port::mmio_write8(reset_byte_reg, reset_byte);
  port::mmio_write32(reset_mode_reg, reset_mode);
  port::mmio_write32(reset_mode_update_reg, reset_mode_update);
  port::mmio_write32(reset_key_reg, reset_key);
  port::mmio_write32(reset_key_reg, uint16_t(~reset_key));
}
