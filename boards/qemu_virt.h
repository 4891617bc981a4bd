// QEMU's virt machine: RAM from 0x40000000, the PL011 console; reset goes
// through the firmware or PSCI, so no registers of its own.
#pragma once

#include "boards/board.h"
#include "formats/kernel_options.h"

namespace boards::qemu_virt {

constexpr char name[] = "qemu-virt";

// RAM starts at 0x40000000; the tests and tools take QEMU's 1 GiB. (The
// test kernel's build reads ram_start as it is written here.)
constexpr uint64_t ram_start = 0x40000000;
constexpr Bank ram = {ram_start, 0x40000000};

// The loader's RAM base is the start of RAM; the default module address
// keeps the S32G's distance from it.
constexpr uint64_t loader_ram_base = ram.base;
constexpr uint64_t default_modaddr = loader_ram_base + 0x01100000;
// High in RAM, where the firmware puts applications, clear of the module
// address and the kernel.
constexpr uint64_t load_address = 0x7c000000;

// The PL011: interrupt 33 (SPI 1 of the GIC, numbered from 32), a 24 MHz
// reference clock. The loader keeps the baud rate the firmware programmed;
// 115200 is what the kernel is told. Its registers are 32 bits wide, 4
// bytes apart: the S32G's access kind fits.
constexpr Uart uart = {"PL011", 0x09000000, 0x1000, 24000000, 115200, 33, 0, kopt::uart::access_kind_mmio32};

// Memory AAVMF keeps for itself in this machine with 1 GiB, measured: its
// boot-services ranges low in RAM, and the top 64 MiB where it loads the
// image and keeps its runtime services. Below the first, RAM is free.
constexpr Bank aavmf_kept[] = {{0x44000000, 0x20000}, {0x4771a000, 0x8e6000}, {0x7c000000, 0x4000000}};

constexpr Board board = {name, {ram, {}}, 1, "qemu-virt's RAM with QEMU's 1 GiB", loader_ram_base, default_modaddr,
                         load_address, uart};

} // namespace boards::qemu_virt
