#include "loader/arch-arm64/direct_caches.h"

#include "loader/arch-arm64/identity_map.h"
#include "loader/region.h"
#include "port/port.h"
#include "qvlibc/copy_engine.h"
#include "qvlibc/stdio.h"


namespace {

// The root table and level-2 tables for up to seven gigabytes that RAM
// covers only in part (a RAM range has at most two such ends).
constexpr unsigned pool_tables = 8;
alignas(4096) uint64_t map_tables[pool_tables][identity_map::entries];

constexpr unsigned max_ranges = 33;   // as many as the RAM list holds, and the loader's image

bool direct = false;          // set_entry(true), until turn_on
bool caches_are_on = false;

const char *try_turn_on(const Region_list &list) {
  identity_map::Range ram[max_ranges];
  unsigned n = 0;
  for (const Region *r = list.begin(); r != list.end() && n < max_ranges - 1; ++r)
    ram[n++] = identity_map::Range{r->begin(), r->end() - r->begin() + 1};
  if (n == 0) return "no RAM";
  // The loader runs from its image (code, data, stack, the boot image
  // behind): Normal memory too, wherever "-mem=" put RAM.
  uint64_t image = port::ptr_to_phys(reinterpret_cast<const void *>(port::loader_load_address()));
  uint64_t image_end = port::ptr_to_phys(reinterpret_cast<const void *>(port::loader_image_end()));
  ram[n++] = identity_map::Range{image, image_end - image};
  identity_map::Regime regime =
      ((port::current_el() >> 2) & 3) >= 2 ? identity_map::Regime::single_range : identity_map::Regime::el1;
  const char *why = identity_map::build(map_tables, pool_tables, port::ptr_to_phys(map_tables), ram, n, regime);
  if (why) return why;
  return port::caches_on(port::ptr_to_phys(map_tables), identity_map::mair);
}

} // namespace

namespace direct_caches {

void set_entry(bool direct_entry) {
  direct = direct_entry;
  caches_are_on = false;
}

void turn_on(const Region_list &ram) {
  if (!direct) return;
  direct = false;
  if (const char *why = try_turn_on(ram)) {
    printf("  Caches stay off (%s): running uncached.\n", why);
    return;
  }
  // Nothing is printed when they go on: the console of the boot stays as
  // it was before the caches existed.
  caches_are_on = true;
  qvlibc::select_copy_engine(qvlibc::Copy_engine::pair);
}

void turn_off() {
  if (!caches_are_on) return;
  // Nothing cached may be left for the kernel, which starts uncached.
  qvlibc::select_copy_engine(qvlibc::Copy_engine::word);
  port::caches_off();
  caches_are_on = false;
}

} // namespace direct_caches
