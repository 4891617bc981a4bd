// PSCI calls on the target: hvc or smc with the function id in w0. The
// registers the SMC Calling Convention lets the callee clobber are named.
#include "port/port.h"

namespace port {

uint64_t psci_call(Psci_conduit conduit, uint32_t function) {
  register uint64_t x0 __asm__("x0") = function;
  if (conduit == Psci_conduit::Smc)
    __asm__ volatile("smc #0" : "+r"(x0) : : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10",
                     "x11", "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  else
    __asm__ volatile("hvc #0" : "+r"(x0) : : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10",
                     "x11", "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  return x0;
}

} // namespace port
