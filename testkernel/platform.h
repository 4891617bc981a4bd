// The platform a test kernel is built for (TK_S32G: the NXP S32G, else
// QEMU's virt machine): the name the loader writes into the info page, the
// console the loader describes in the options record, and how a run ends.
#pragma once

#include <stdint.h>

namespace tk {

struct Uart_description {
  const char *what;
  uint32_t base_rate, baud;
  uint16_t irq;
  uint8_t access_kind;   // 2: 32-bit memory-mapped registers
  uint64_t base;
};

#if TK_S32G
constexpr char platform_name[] = "s32g";
constexpr Uart_description loader_uart = {"LINFlexD", 0x016E1080, 115200, 114, 2, 0x401C8000};
#else
constexpr char platform_name[] = "qemu-virt";
constexpr Uart_description loader_uart = {"PL011", 24000000, 115200, 33, 2, 0x09000000};
#endif
constexpr uint32_t platform_flags = 0x700000;   // bits 20-22, set with the UART description

// Makes the UART at base the console (the address the options record
// names; 0 leaves the console silent). QEMU's PL011 is the console from
// the start.
void console_attach(uint64_t base);

// The end of a run once the verdict is printed: QEMU ends through
// semihosting with 0 (passed) or 1; the S32G build spins, or with reset
// resets the board through its reset registers.
[[noreturn]] void end_run(bool passed, bool reset);

} // namespace tk
