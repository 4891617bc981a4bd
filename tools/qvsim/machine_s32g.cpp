// The simulated S32G: 2 GiB of DDR at 0x80000000, the LINFlexD UART and the
// reset registers.
#include "tools/qvsim/machine.h"

#include "port/host/s32g_machine.h"

namespace qvsim {

// The default load address lies in DDR above the default module address
// (0x81300000) and clear of the usual kernel link addresses low in DDR.
const Machine_defaults machine = {"s32g", 0x80000000ull, 0x80000000ull, 0x90000000ull};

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
