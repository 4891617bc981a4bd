/*
 * Fills a two-level table set that maps each address below 512 GiB to itself. build checks the
 * ranges, then goes through the root gigabyte by gigabyte, where coverage decides between one
 * block and a level-2 table from the pool. The check has to come first because coverage adds base
 * and size without looking for wraparound.
 */
#include "loader/arch-arm64/identity_map.h"

namespace identity_map {
namespace {

constexpr uint64_t gib = 1ull << 30, block2 = 2ull << 20;

// Descriptor bits: valid block (01) or table (11), AttrIndx[4:2], AP[7:6]
// (00: read/write at the regime's own level), SH[9:8] inner shareable,
// AF[10], PXN[53] and UXN/XN[54].
constexpr uint64_t block = 1, table = 3, af = 1ull << 10, inner_shareable = 3ull << 8;
constexpr uint64_t ap1 = 1ull << 6, pxn = 1ull << 53, xn = 1ull << 54;

struct Bits {
  uint64_t common, never_execute;
};

Bits bits_for(Regime r) {
  if (r == Regime::el1) return {af, pxn | xn};
  return {af | ap1, xn};
}

uint64_t normal(const Bits &b, uint64_t pa) {
  return pa | block | (uint64_t(attr_normal) << 2) | inner_shareable | b.common;
}
uint64_t device(const Bits &b, uint64_t pa) {
  return pa | block | (uint64_t(attr_device) << 2) | b.common | b.never_execute;
}

// How much of [base, base + size) the RAM ranges cover: 0 none, 1 part, 2 all.
int coverage(const Range *ram, unsigned n, uint64_t base, uint64_t size) {
  bool any = false;
  for (unsigned i = 0; i < n; ++i) {
    uint64_t lo = ram[i].base, hi = ram[i].base + ram[i].size;
    if (hi <= base || lo >= base + size) continue;
    // Only a single range can give 2: two adjacent ranges that each fill half a gigabyte give 1,
    // which costs a table but maps the same memory.
    if (lo <= base && hi >= base + size) return 2;
    any = true;
  }
  return any ? 1 : 0;
}

} // namespace

const char *build(uint64_t (*pool)[entries], unsigned tables, uint64_t pool_pa, const Range *ram,
                  unsigned ram_count, Regime regime) {
  const Bits b = bits_for(regime);
  if (ram_count == 0) return "no RAM";
  // Subtracting instead of adding keeps a huge size from wrapping past the limit.
  for (unsigned i = 0; i < ram_count; ++i)
    if (ram[i].base >= covered || ram[i].size > covered - ram[i].base)
      return "RAM above the 512 GiB the map covers";
  if (tables == 0) return "no room for the tables";
  uint64_t *root = pool[0];
  unsigned used = 1;
  for (unsigned g = 0; g < entries; ++g) {
    uint64_t base = uint64_t(g) * gib;
    int c = coverage(ram, ram_count, base, gib);
    if (c != 1) {
      root[g] = c ? normal(b, base) : device(b, base);
      continue;
    }
    if (used == tables) return "no room for the tables";
    uint64_t *t = pool[used];
    // The table walk needs physical addresses, so the link comes from pool_pa, not from t: the
    // first level-2 table lies at pool_pa + 4096.
    root[g] = (pool_pa + used * table_bytes) | table;
    ++used;
    for (unsigned i = 0; i < entries; ++i) {
      uint64_t pa = base + i * block2;
      t[i] = coverage(ram, ram_count, pa, block2) ? normal(b, pa) : device(b, pa);
    }
  }
  return nullptr;
}

} // namespace identity_map
