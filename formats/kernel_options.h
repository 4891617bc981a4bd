// The kernel options record: 192 bytes inside the kernel image, one per
// node, little-endian.
#pragma once

#include <stdint.h>

#include "formats/le.h"

struct Kernel_options { uint8_t raw[0xc0]; };
static_assert(sizeof(Kernel_options) == 192, "kernel options record");

namespace kopt {

constexpr uint32_t magic = 0x51764b43;   // 'C' 'K' 'v' 'Q'
constexpr uint32_t version = 4;
constexpr unsigned size = 0xc0;

constexpr unsigned off_magic = 0x00;          // u32
constexpr unsigned off_version = 0x04;        // u32
constexpr unsigned off_flags = 0x08;          // u32
constexpr unsigned off_kmemsize = 0x0c;       // u32
constexpr unsigned off_uart = 0x10;           // 28 bytes (the kernel console description)
constexpr unsigned uart_size = 28;
constexpr unsigned off_cpu_release_address = 0x2c;   // u64, not 8-byte aligned
constexpr unsigned off_qmon_cmd = 0x34;       // 128 bytes, NUL terminated
constexpr unsigned qmon_cmd_size = 128;
constexpr unsigned off_tbuf_entries = 0xb4;   // u32
constexpr unsigned off_out_buf = 0xb8;        // u32
constexpr unsigned off_node = 0xbc;           // u32

// Offsets inside the 28-byte kernel console description.
namespace uart {
constexpr unsigned off_base_rate = 8;      // u32
constexpr unsigned off_baud = 12;          // u32
constexpr unsigned off_irq = 16;           // u16
constexpr unsigned off_reg_shift = 18;     // u8
constexpr unsigned off_access_kind = 19;   // u8
constexpr unsigned off_base_address = 20;  // u64, not 8-byte aligned
// Access kind: 32-bit accesses to memory-mapped registers.
constexpr uint8_t access_kind_mmio32 = 2;
} // namespace uart
// The option flags (bits 20-22) that go with a console description.
constexpr uint32_t flags_uart = 0x700000;

inline uint8_t *bytes(Kernel_options *k) { return k->raw; }

} // namespace kopt
