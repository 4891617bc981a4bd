#include "port/host/s32g_machine.h"

#include <memory>

namespace sim {
namespace {
std::unique_ptr<Linflexd_model> uart;
std::unique_ptr<S32g_reset_model> reset_regs;
} // namespace

S32g_machine install_s32g_machine() {
  uart = std::make_unique<Linflexd_model>();
  reset_regs = std::make_unique<S32g_reset_model>();
  // The console is not recorded: its traffic is the transcript.
  map_device(s32g_linflexd_base, s32g_linflexd_size, uart.get(), false);
  reset_regs->install();
  return {uart.get(), reset_regs.get()};
}

} // namespace sim
