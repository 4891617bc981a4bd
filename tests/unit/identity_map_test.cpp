// The direct entry's identity map, read back descriptor by descriptor: RAM
// Normal write-back (whole gigabytes as one block, partly covered ones
// through a level-2 table of 2 MiB blocks, RAM ends rounded out to 2 MiB),
// everything else Device memory that never executes, the bits that differ
// between EL1's regime and EL2's or EL3's, and the refusals.
#include <gtest/gtest.h>

#include <vector>

#include "loader/arch-arm64/identity_map.h"

namespace {

using identity_map::Range;
constexpr uint64_t gib = 1ull << 30, mib2 = 2ull << 20;
constexpr uint64_t pool_pa = 0x40010000;

struct Map {
  alignas(4096) uint64_t pool[4][identity_map::entries] = {};
  const char *why = nullptr;
  Map(std::vector<Range> ram, unsigned tables = 4, identity_map::Regime regime = identity_map::Regime::el1) {
    why = identity_map::build(pool, tables, pool_pa, ram.data(), unsigned(ram.size()), regime);
  }
  // The descriptor that maps pa: the root's block, or the level-2 table's.
  uint64_t leaf(uint64_t pa) const {
    uint64_t d = pool[0][pa / gib];
    if ((d & 3) != 3) return d;
    uint64_t t = ((d & ~0xfffull) - pool_pa) / 4096;
    return pool[t][(pa % gib) / mib2];
  }
};

bool is_normal(uint64_t d) { return (d & 3) == 1 && ((d >> 2) & 7) == identity_map::attr_normal && (d & (1 << 10)); }
bool is_device(uint64_t d) {
  return (d & 3) == 1 && ((d >> 2) & 7) == identity_map::attr_device && (d & (1 << 10)) && (d >> 54 & 1);
}

TEST(IdentityMap, RamNormalTheRestDevice) {
  // qemu-virt: 1 GiB at 1 GiB, a whole gigabyte; the S32G: 2 GiB at 2 GiB
  // and a bank not on 2 MiB boundaries.
  Map m({{0x40000000, gib}, {0x880000000, 0x7f00000}, {0x900100000, 0x100000}});
  ASSERT_EQ(m.why, nullptr);
  struct Case { uint64_t pa; bool normal; };
  const Case cases[] = {
      {0x09000000, false},                   // the UART's gigabyte
      {0x40000000, true}, {0x7fffffff, true}, {0x80000000, false},
      {0x880000000, true}, {0x887efffff, true},   // in the bank
      {0x887f00000, true},                   // the bank's last 2 MiB block, rounded out
      {0x888000000, false},                  // the next block
      {0x900000000, true}, {0x9001fffff, true},   // a 1 MiB bank: its 2 MiB block
      {0x900200000, false}, {0x7fffffffff, false},
  };
  for (const Case &c : cases) {
    uint64_t d = m.leaf(c.pa);
    uint64_t block = (m.pool[0][c.pa / gib] & 3) == 3 ? mib2 : gib;
    EXPECT_EQ(d & 0xfffffffff000ull, c.pa & ~(block - 1))
        << std::hex << c.pa;   // identity: the block's output address is its own
    EXPECT_TRUE(c.normal ? is_normal(d) : is_device(d)) << std::hex << c.pa << " " << d;
  }
  // Whole gigabytes take no table; the two partly covered ones one each.
  EXPECT_EQ(m.pool[0][1] & 3, 1u);
  EXPECT_EQ(m.pool[0][0x880000000 / gib] & 3, 3u);
  EXPECT_EQ(m.pool[0][0x900000000 / gib] & 3, 3u);
}

// EL1: AP[1] clear (else EL0 could write, which makes the block PXN for
// EL1), PXN and UXN on devices. EL2/EL3: AP[1] RES1, only XN (bit 53 RES0).
TEST(IdentityMap, RegimeBits) {
  struct Case { identity_map::Regime regime; uint64_t ap1, device_xn; };
  const Case cases[] = {
      {identity_map::Regime::el1, 0, (1ull << 53) | (1ull << 54)},
      {identity_map::Regime::single_range, 1ull << 6, 1ull << 54},
  };
  for (const Case &c : cases) {
    Map m({{0x40000000, gib}}, 4, c.regime);
    ASSERT_EQ(m.why, nullptr);
    uint64_t ram = m.leaf(0x40000000), dev = m.leaf(0x09000000);
    EXPECT_EQ(ram & (1ull << 6), c.ap1);
    EXPECT_EQ(dev & (1ull << 6), c.ap1);
    EXPECT_EQ(ram & (3ull << 53), 0u);
    EXPECT_EQ(dev & (3ull << 53), c.device_xn);
  }
}

TEST(IdentityMap, Refusals) {
  struct Case { const char *name; std::vector<Range> ram; unsigned tables; const char *why; };
  const Case cases[] = {
      {"no RAM", {}, 4, "no RAM"},
      {"above 512 GiB", {{0x8000000000, gib}}, 4, "RAM above the 512 GiB the map covers"},
      {"across 512 GiB", {{0x7fc0000000, 2 * gib}}, 4, "RAM above the 512 GiB the map covers"},
      {"too many partial gigabytes", {{0x40000000, mib2}, {0x80000000, mib2}, {0xc0000000, mib2}, {0x100000000, mib2}},
       4, "no room for the tables"},
  };
  for (const Case &c : cases) {
    Map m(c.ram, c.tables);
    EXPECT_STREQ(m.why, c.why) << c.name;
  }
}

} // namespace
