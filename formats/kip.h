// The kernel info page: the loader's report to the kernel, one per node,
// inside the loaded kernel image. Offsets from the page start (which is
// 4096-byte aligned); all fields little-endian.
#pragma once

#include <stdint.h>

#include "formats/le.h"

// The fixed part of the page; the descriptor area must not begin inside it.
struct qv_kernel_info_t { uint8_t raw[0x2f8]; };
static_assert(sizeof(qv_kernel_info_t) == 760, "fixed part of the kernel info page");

namespace kip {

constexpr uint32_t magic = 0x4be67651;          // 'Q' 'v' 0xE6 'K'
constexpr uint32_t version_mask = 0xff00ffff;   // bits 16-23 are free
constexpr uint32_t version_orvane = 0x87004444;

constexpr unsigned off_magic = 0x000;             // u32
constexpr unsigned off_version = 0x008;           // u32
constexpr unsigned off_string_area = 0x010;       // u8, in units of 16 bytes
constexpr unsigned off_node = 0x019;              // u8
constexpr unsigned off_vigil0_entry = 0x048;      // u64
constexpr unsigned off_roottask_entry = 0x088;    // u64
constexpr unsigned off_md_slots = 0x0a8;          // u32
constexpr unsigned off_md_area = 0x0ac;           // u32, offset from page start
constexpr unsigned off_mbi = 0x1c0;               // u64
constexpr unsigned off_platform_name = 0x1e0;     // 16 bytes, NUL padded
constexpr unsigned platform_name_size = 16;
constexpr unsigned off_cpu_id = 0x1f8;            // 256 bytes, see below
constexpr unsigned fixed_size = 0x2f8;
constexpr unsigned page_size = 4096;

// The processor identification block: where each register goes.
constexpr unsigned off_midr = 0x1f8, off_mpidr = 0x200, off_revidr = 0x208;
constexpr unsigned off_id_pfr0 = 0x210, off_id_pfr1 = 0x218;          // 0x220 not written
constexpr unsigned off_id_dfr0 = 0x228, off_id_afr0 = 0x230;
constexpr unsigned off_id_mmfr0 = 0x238, off_id_mmfr1 = 0x240, off_id_mmfr2 = 0x248, off_id_mmfr3 = 0x250;
constexpr unsigned off_id_isar0 = 0x258, off_id_isar1 = 0x260, off_id_isar2 = 0x268;
constexpr unsigned off_id_isar3 = 0x270, off_id_isar4 = 0x278, off_id_isar5 = 0x280, off_id_isar6 = 0x288;
// 0x290-0x2a7 not written
constexpr unsigned off_id_aa64dfr0 = 0x2a8, off_id_aa64dfr1 = 0x2b0;
constexpr unsigned off_id_aa64isar0 = 0x2b8, off_id_aa64isar1 = 0x2c0, off_id_aa64isar2 = 0x2c8;
constexpr unsigned off_id_aa64mmfr0 = 0x2d0, off_id_aa64mmfr1 = 0x2d8;   // 0x2e0 not written
constexpr unsigned off_id_aa64pfr0 = 0x2e8, off_id_aa64pfr1 = 0x2f0;

// Node numbers are one byte (off_node): at most this many nodes.
constexpr unsigned max_nodes = 256;

// Memory descriptors: two u64 words each.
constexpr unsigned md_size = 16;
enum Md_type : uint64_t {
  Md_ram = 1, Md_kern = 2, Md_vigil0 = 3, Md_info = 13, Md_root = 14, Md_arch = 15
};

inline uint8_t *bytes(qv_kernel_info_t *k) { return k->raw; }
inline const uint8_t *bytes(const qv_kernel_info_t *k) { return k->raw; }

} // namespace kip
