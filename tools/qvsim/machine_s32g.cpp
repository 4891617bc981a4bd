// The simulated S32G (boards/s32g.h): its first DDR bank, the LINFlexD UART
// and the reset registers.
#include "tools/qvsim/machine.h"

#include "boards/s32g.h"
#include "port/host/s32g_machine.h"

namespace qvsim {

const Machine_defaults machine = defaults_of(boards::s32g::board);

namespace {
sim::S32g_machine devices{};
}

void install_devices() { devices = sim::install_s32g_machine(); }

void inject_device_fault(const std::string &name) {
  if (name == "uart-never-ready") devices.uart->never_ready = true;
  if (name == "reset-ignored") devices.reset->ignore_reset = true;
}

bool firmware_has_runtime_reset() { return false; }

} // namespace qvsim
