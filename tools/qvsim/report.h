// The JSON report of one simulated boot, read from simulated memory and
// the loader's final region lists after the run. Hosted code.
#pragma once

#include <stdint.h>

#include <string>

#include <nlohmann/json.hpp>

#include "port/host/sim.h"
#include "tools/qvsim/machine.h"

namespace qvsim {

// "0x..." in lower case, the form of every address and 64-bit word.
std::string hex(uint64_t v);

nlohmann::json make_report(const sim::Outcome &outcome, const Placed_image &img, const char *platform);

// The exit status for an outcome: 0 kernel, 1 panic or reset, 2 hang.
int exit_status(const sim::Outcome &outcome);

} // namespace qvsim
