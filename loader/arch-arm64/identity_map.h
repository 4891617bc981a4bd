// The identity map the direct entry turns the MMU on with: RAM Normal
// write-back cacheable, everything else Device memory.
//
// 4 KiB granule, 39-bit addresses (T0SZ 25), the walk starting at level 1:
// one root table of 512 entries of 1 GiB each. A gigabyte wholly inside
// RAM is one Normal block, one without RAM one Device block; a gigabyte
// that RAM covers in part gets a level-2 table of 2 MiB blocks, Normal
// where the block holds RAM (a RAM range's ends are rounded out to 2 MiB),
// Device elsewhere. Device blocks are never executable.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace identity_map {

constexpr unsigned entries = 512;        // per table
constexpr uint64_t table_bytes = 4096;
constexpr uint64_t covered = 1ull << 39; // the addresses the map covers
constexpr unsigned attr_device = 0;      // MAIR_ELx index: Device-nGnRE
constexpr unsigned attr_normal = 1;      // MAIR_ELx index: Normal, write-back
constexpr uint64_t mair = 0x04 | (0xffull << 8);

struct Range {
  uint64_t base, size;
};

// The translation regime the map is for: EL1's (two address ranges, EL0
// beside it) or one of EL2 and EL3 (one range), whose descriptors differ:
// AP[1] is RES1 there, and only bit 54 says never execute (XN) where EL1
// has PXN and UXN.
enum class Regime { el1, single_range };

// Builds the map into `tables` tables of `pool` (4 KiB aligned; the first
// becomes the root) whose physical address is pool_pa. Returns nullptr on
// success, else why the map cannot be built (nothing of it is usable then).
const char *build(uint64_t (*pool)[entries], unsigned tables, uint64_t pool_pa, const Range *ram,
                  unsigned ram_count, Regime regime);

} // namespace identity_map
