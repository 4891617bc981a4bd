// The S32G as the simulation shows it to the loader: the LINFlexD UART at
// 0x401C8000 and the reset registers. RAM is added separately (add_ram).
#pragma once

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

constexpr uint64_t s32g_linflexd_base = 0x401c8000;
constexpr uint64_t s32g_linflexd_size = 0x4000;

} // namespace sim
