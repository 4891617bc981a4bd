// The S32G as the simulation shows it to the loader: the LINFlexD UART and
// the reset registers where the board has them (boards/s32g.h). RAM is
// added separately (add_ram).
#pragma once

#include "boards/s32g.h"
#include "port/host/linflexd_model.h"
#include "port/host/s32g_reset_model.h"

namespace sim {

struct S32g_machine {
  Linflexd_model *uart;
  S32g_reset_model *reset;
};

// Maps fresh device models on the bus (call after sim::reset()). The models
// live until the next install.
S32g_machine install_s32g_machine();

constexpr uint64_t s32g_linflexd_base = boards::s32g::uart.base;
constexpr uint64_t s32g_linflexd_size = boards::s32g::uart.size;

} // namespace sim
