// The platform a test kernel is built for (TK_S32G: the NXP S32G, else
// QEMU's virt machine), from the board's description (boards/): the name
// the loader writes into the info page, the console the loader describes
// in the options record, and how a run ends.
#pragma once

#include <stdint.h>

#include "formats/kernel_options.h"
#if TK_S32G
#include "boards/s32g.h"
#else
#include "boards/qemu_virt.h"
#endif

namespace tk {

#if TK_S32G
namespace board = boards::s32g;
#else
namespace board = boards::qemu_virt;
#endif
inline constexpr auto &platform_name = board::name;
inline constexpr const boards::Uart &loader_uart = board::uart;
constexpr uint32_t platform_flags = kopt::flags_uart;   // bits 20-22, set with the UART description

// Makes the UART at base the console (the address the options record
// names; 0 leaves the console silent). QEMU's PL011 is the console from
// the start.
void console_attach(uint64_t base);

// The end of a run once the verdict is printed: QEMU ends through
// semihosting with 0 (passed) or 1; the S32G build spins, or with reset
// resets the board through its reset registers.
[[noreturn]] void end_run(bool passed, bool reset);

} // namespace tk
