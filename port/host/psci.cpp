// PSCI on the simulated machine: SYSTEM_RESET ends the run as a reset and
// names the conduit; any other function answers NOT_SUPPORTED (-1).
#include <stdio.h>

#include "port/host/core.h"
#include "port/port.h"

namespace port {

uint64_t psci_call(Psci_conduit conduit, uint32_t function) {
  const char *via = conduit == Psci_conduit::Smc ? "smc" : "hvc";
  if (function == psci_system_reset) {
    char reason[48];
    snprintf(reason, sizeof reason, "PSCI SYSTEM_RESET via %s", via);
    sim::end_run_text(sim::End::Reset, reason);
  }
  return ~0ull;
}

} // namespace port
