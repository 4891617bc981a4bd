// The loader's region lists read out of guest memory after an exec run.
#include <string.h>

#include "formats/le.h"
#include "loader/globals.h"
#include "tools/qvsim/exec_engine.h"

namespace qvsim {

namespace {

// The guest layout of the list and region objects: the loader is built
// for LP64 on both sides, so the host classes give the offsets.
constexpr unsigned list_size = 56;   // _end, _full, _reg, _name, three limits/totals
constexpr unsigned region_size = sizeof(Region);
static_assert(sizeof(Region) == 32, "Region: two words, a name pointer, three bytes, padding");

bool guest_string_is(uint64_t pa, const char *want) {
  size_t n = strlen(want) + 1;
  return sim::is_ram(pa, n) && memcmp(port::phys_bytes(pa), want, n) == 0;
}

std::vector<Region> copy_list(uint64_t reg, uint64_t end) {
  std::vector<Region> out;
  for (uint64_t a = reg; a < end; a += region_size) {
    const uint8_t *p = port::phys_bytes(a);
    Region r;
    r._begin = fmt::rd64(p);
    r._end = fmt::rd64(p + 8);
    uint64_t name = fmt::rd64(p + 16);
    r._name = name && sim::is_ram(name) ? reinterpret_cast<const char *>(port::phys_bytes(name)) : nullptr;
    r._type = Region::Type(p[24]);
    r._sub_type = p[25];
    r._flag = p[26] != 0;
    out.push_back(r);
  }
  return out;
}

} // namespace

Loader_lists Guest_lists::spans() const {
  Loader_lists l;
  if (!ram.empty()) l.ram = {ram.data(), ram.data() + ram.size()};
  if (!regions.empty()) l.regions = {regions.data(), regions.data() + regions.size()};
  return l;
}

Guest_lists read_guest_lists(const Placed_image &img) {
  Guest_lists g;
  struct Want { const char *name; unsigned capacity; std::vector<Region> *into; bool found; };
  Want want[] = {{"RAM", ram_capacity, &g.ram, false}, {"regions", regions_capacity, &g.regions, false}};
  uint64_t lo = (img.load + 7) & ~7ull, hi = img.load + img.size;
  for (uint64_t a = lo; a + list_size <= hi; a += 8) {
    const uint8_t *p = port::phys_bytes(a);
    uint64_t end = fmt::rd64(p), full = fmt::rd64(p + 8), reg = fmt::rd64(p + 16), name = fmt::rd64(p + 24);
    if (!reg || reg > end || end > full || (end - reg) % region_size) continue;
    for (Want &w : want)
      if (!w.found && full - reg == uint64_t(w.capacity) * region_size && sim::is_ram(reg, full - reg) &&
          guest_string_is(name, w.name)) {
        *w.into = copy_list(reg, end);
        w.found = true;
      }
  }
  return g;
}

} // namespace qvsim
