// The twin: the loader built for the host, run on the simulated machine
// behind the port's seams (port/host). Hosted code.
#pragma once

#include <functional>
#include <memory>

#include "tools/qvsim/engine.h"

namespace qvsim {

// timeout: the watchdog's seconds for a run, asked as it starts (0: none).
// The twin cannot follow a kernel (runs_kernels() is false).
std::unique_ptr<Engine> make_twin_engine(std::function<unsigned()> timeout);

}   // namespace qvsim
