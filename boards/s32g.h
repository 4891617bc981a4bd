// The NXP S32G board: its DDR, the LINFlexD console and the reset
// registers.
#pragma once

#include "boards/board.h"
#include "formats/kernel_options.h"

namespace boards::s32g {

constexpr char name[] = "s32g";

// DDR: 2 GiB at 0x80000000 and 2 GiB at 0x880000000. (The test kernel's
// build reads ram_start as it is written here.)
constexpr uint64_t ram_start = 0x80000000;
constexpr Bank ddr[] = {{ram_start, 0x80000000}, {0x880000000, 0x80000000}};

// The loader's RAM base, 2 MiB into DDR; the default module address lies
// 0x01100000 above it.
constexpr uint64_t loader_ram_base = 0x80200000;
constexpr uint64_t default_modaddr = loader_ram_base + 0x01100000;
// In DDR above the default module address and clear of the usual kernel
// link addresses low in DDR.
constexpr uint64_t load_address = 0x90000000;

// LINFlexD 0. The loader does not program a baud rate: the controller
// keeps the one the firmware set, and 115200 is what the kernel is told.
constexpr Uart uart = {"LINFlexD", 0x401c8000, 0x4000, 0x016E1080, 115200, 114, 0,
                       kopt::uart::access_kind_mmio32};

// The reset sequence, five stores in this order: reset_byte into the byte
// register, reset_mode and reset_mode_update into the mode-entry block,
// then reset_key and its inverse into its key register.
constexpr uint64_t reset_byte_reg = 0x40078018;   // 8-bit store
constexpr uint8_t reset_byte = 0x0f;
constexpr uint64_t reset_regs = 0x40088000;       // the mode-entry block, 0x40088000..0x40088008
constexpr uint64_t reset_key_reg = reset_regs + 0x0;
constexpr uint64_t reset_mode_reg = reset_regs + 0x4;
constexpr uint64_t reset_mode_update_reg = reset_regs + 0x8;
constexpr uint32_t reset_mode = 2, reset_mode_update = 1;
constexpr uint16_t reset_key = 0x5AF0;

constexpr Board board = {name,         {ddr[0], ddr[1]}, 2, "the S32G's DDR", loader_ram_base, default_modaddr,
                         load_address, uart};

} // namespace boards::s32g
