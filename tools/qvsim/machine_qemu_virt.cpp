// The simulated QEMU virt machine (boards/qemu_virt.h): its RAM and the
// PL011 UART; its firmware resets through ResetSystem.
#include "tools/qvsim/machine.h"

#include "boards/qemu_virt.h"
#include "port/host/pl011_model.h"

namespace qvsim {

const Machine_defaults machine = defaults_of(boards::qemu_virt::board);

namespace {
sim::Pl011_model *uart = nullptr;
}

void install_devices() { uart = sim::install_qemu_virt_machine().uart; }

void inject_device_fault(const std::string &name) {
  if (name == "uart-never-ready") uart->never_ready = true;
}

bool firmware_has_runtime_reset() { return true; }

} // namespace qvsim
