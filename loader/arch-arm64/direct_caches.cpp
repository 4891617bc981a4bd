#include "loader/arch-arm64/direct_caches.h"

#include "loader/arch-arm64/identity_map.h"
#include "port/port.h"
#include "qvlibc/copy_engine.h"
#include "qvlibc/stdio.h"

#include <libfdt.h>

namespace {

// The root table and level-2 tables for up to seven gigabytes that RAM
// covers only in part (a RAM range has at most two such ends).
constexpr unsigned pool_tables = 8;
alignas(4096) uint64_t map_tables[pool_tables][identity_map::entries];

constexpr unsigned max_ranges = 32;   // as many as the RAM list holds

bool direct = false;          // entered_directly, until turn_on
bool caches_are_on = false;

uint64_t cells(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 32) | fdt32_to_cpu(reinterpret_cast<const fdt32_t *>(p)[i]);
  return v;
}

// The RAM ranges of the (checked) tree's memory nodes (device_type
// "memory", "reg" in the root's cells). Entries of size 0 are left out.
unsigned tree_ram(const void *fdt, identity_map::Range *out) {
  int ac = fdt_address_cells(fdt, 0), sc = fdt_size_cells(fdt, 0);
  if (ac < 1 || ac > 2 || sc < 1 || sc > 2) return 0;
  unsigned n = 0;
  for (int node = fdt_node_offset_by_prop_value(fdt, -1, "device_type", "memory", sizeof "memory");
       node >= 0; node = fdt_node_offset_by_prop_value(fdt, node, "device_type", "memory", sizeof "memory")) {
    int len = 0;
    const uint8_t *reg = static_cast<const uint8_t *>(fdt_getprop(fdt, node, "reg", &len));
    if (!reg || len < 0) continue;
    const int entry = 4 * (ac + sc);
    for (int off = 0; off + entry <= len && n < max_ranges; off += entry) {
      uint64_t base = cells(reg + off, ac), size = cells(reg + off + 4 * ac, sc);
      if (size) out[n++] = identity_map::Range{base, size};
    }
  }
  return n;
}

const char *try_turn_on(const void *fdt) {
  if (!fdt) return "no device tree";
  identity_map::Range ram[max_ranges];
  unsigned n = tree_ram(fdt, ram);
  identity_map::Regime regime =
      ((port::current_el() >> 2) & 3) >= 2 ? identity_map::Regime::single_range : identity_map::Regime::el1;
  const char *why = identity_map::build(map_tables, pool_tables, port::ptr_to_phys(map_tables), ram, n, regime);
  if (why) return why;
  return port::caches_on(port::ptr_to_phys(map_tables), identity_map::mair);
}

} // namespace

namespace direct_caches {

void entered_directly() {
  direct = true;
  caches_are_on = false;
}

void turn_on(const void *fdt) {
  if (!direct) return;
  direct = false;
  if (const char *why = try_turn_on(fdt)) {
    printf("  Caches stay off (%s): running uncached.\n", why);
    return;
  }
  caches_are_on = true;
  qvlibc::select_copy_engine(qvlibc::Copy_engine::pair);
  printf("  Caches on: the tree's RAM write-back cacheable, the rest Device memory.\n");
}

void turn_off() {
  if (!caches_are_on) return;
  // Nothing cached may be left for the kernel, which starts uncached.
  qvlibc::select_copy_engine(qvlibc::Copy_engine::word);
  port::caches_off();
  caches_are_on = false;
}

} // namespace direct_caches
