// Claiming the placed memory from the firmware before the kernel starts.
//
// The kernel runs while the firmware's boot services are still active, and
// the loader has written segments and modules into memory the firmware
// still counts as free: the firmware could hand it out again, and it maps
// free memory non-executable, so the kernel's first instruction would
// fault. Each range the boot placed is therefore allocated at its address:
// segments as loader code (executable), the rest as loader data.
//
// - Segments are the Kern and Vigil0 regions and the Root regions with the
//   flag set (the ELF loader records the root task's segments so); modules,
//   the module information block and the tree are Root regions without it.
// - Pages already of type loader code need no claim for anything; pages of
//   type loader data need none for data, but a segment there still needs
//   one (that memory is not executable), which the firmware refuses.
// - Segments are claimed before data, so that a page shared by a segment
//   and a module becomes code, not data.
// - The memory map is read afresh for each range: every granted claim
//   changes it, and two regions may share a page.
// - A tree the firmware passed on lies in memory the firmware keeps for
//   itself (U-Boot: ACPI-reclaim memory); it is recorded so that nothing
//   is placed over it, but it is the firmware's, not claimed.
#include "loader/firmware_claims.h"

#include "loader/dt.h"
#include "loader/firmware_memory.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "qvlibc/fatal.h"
#include "port/firmware.h"

namespace {

constexpr uint64_t page_mask = 0xfff;

bool is_segment(const Region &r) {
  return r.type() == Region::Kern || r.type() == Region::Vigil0 || (r.type() == Region::Root && r.flag());
}

bool is_placed(const Region &r) {
  return r.type() == Region::Kern || r.type() == Region::Vigil0 || r.type() == Region::Root;
}

// What one pass over the memory map tells about the address at: whether it
// lies in pages the loader owns for the wanted type, and where that changes
// (the end of the owned pages, or the start of the next owned pages above).
struct Ownership {
  uint64_t at;
  uint32_t type;
  bool owned = false;
  uint64_t boundary = ~0ull;   // inclusive end of the run that starts at `at`
};

bool owns(uint32_t map_type, uint32_t wanted) {
  return map_type == port::fw::loader_code || (map_type == port::fw::loader_data && wanted == port::fw::loader_data);
}

void look(const port::fw::Memory_descriptor &d, void *ctx) {
  Ownership *o = static_cast<Ownership *>(ctx);
  if (d.number_of_pages == 0 || !owns(d.type, o->type)) return;
  uint64_t b = d.physical_start;
  uint64_t pages_left = (~b >> 12) + 1;
  uint64_t e = d.number_of_pages >= pages_left ? ~0ull : b + (d.number_of_pages << 12) - 1;
  if (b <= o->at && o->at <= e) {
    // Owned: the run ends where this descriptor does (a neighbouring owned
    // descriptor is found on the next pass).
    if (!o->owned || e < o->boundary) o->boundary = e;
    o->owned = true;
  } else if (!o->owned && b > o->at && b - 1 < o->boundary) {
    o->boundary = b - 1;
  }
}

void claim(const Region &r, uint32_t type) {
  const uint64_t end = r.end() | page_mask;
  uint64_t at = r.begin() & ~page_mask;
  for (;;) {
    Ownership o{at, type};
    port::fw::for_each_memory_descriptor(look, &o);
    uint64_t last = o.boundary < end ? o.boundary : end;
    if (!o.owned && !port::fw::allocate_pages(at, ((last - at) >> 12) + 1, type)) {
      panic("The firmware refused the memory [%lx-%lx] of %s: the kernel would fault there",
            (unsigned long)at, (unsigned long)last, r.name() ? r.name() : "?");
    }
    if (last >= end) return;
    at = last + 1;
  }
}

bool have_memory_map() {
  return port::fw::for_each_memory_descriptor([](const port::fw::Memory_descriptor &, void *) {}, nullptr);
}

} // namespace

void claim_placed_memory(const Dt *firmware_tree) {
  // At the direct entry no firmware is there to ask (and none hands memory
  // out); without boot services the same.
  if (!started_by_uefi() || !have_memory_map()) return;
  const bool tree = firmware_tree && firmware_tree->have_fdt();
  const uint64_t tree_begin = tree ? firmware_tree->address() : 0;
  const uint64_t tree_end = tree ? tree_begin + firmware_tree->total_size() - 1 : 0;
  for (const Region *r = regions->begin(); r != regions->end(); ++r)
    if (is_segment(*r)) claim(*r, port::fw::loader_code);
  for (const Region *r = regions->begin(); r != regions->end(); ++r) {
    bool the_firmwares = tree && r->begin() == tree_begin && r->end() == tree_end;
    if (is_placed(*r) && !is_segment(*r) && !the_firmwares) claim(*r, port::fw::loader_data);
  }
}
