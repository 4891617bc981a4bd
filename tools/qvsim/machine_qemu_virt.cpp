// The simulated QEMU virt machine: 1 GiB of RAM at 0x40000000 and the PL011
// UART; its firmware resets through ResetSystem.
#include "tools/qvsim/machine.h"

#include "port/host/pl011_model.h"

namespace qvsim {

// The default load address lies high in RAM, where the firmware puts
// applications, clear of the module address (0x41100000) and the kernel.
const Machine_defaults machine = {"qemu-virt", 0x40000000ull, 0x40000000ull, 0x7c000000ull};

namespace {
sim::Pl011_model *uart = nullptr;
}

void install_devices() { uart = sim::install_qemu_virt_machine().uart; }

void inject_device_fault(const std::string &name) {
  if (name == "uart-never-ready") uart->never_ready = true;
}

bool firmware_has_runtime_reset() { return true; }

} // namespace qvsim
