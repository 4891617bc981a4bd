// What the loader learns from the device tree: RAM, the memory that the
// firmware keeps for itself, the tree blob, and the CPU release address.
#include <stdint.h>

#include <libfdt.h>

#include "loader/arch-arm64/physical_addresses.h"
#include "loader/dt.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "qvlibc/string.h"

namespace {

const char ram_region_name[] = ".ram";
const char reserved_region_name[] = ".reserved";
const char dtb_region_name[] = ".dtb";

// True if some RAM list element shares a byte with r: a tree that lists a
// range twice, or has overlapping memory nodes, must not stop the boot.
bool ram_already_listed(const Region &r) {
  for (const Region *e = ram->begin(); e != ram->end(); ++e)
    if (e->type() == r.type() && e->overlaps(r))
      return true;
  return false;
}

} // namespace

// Each usable "reg" element of node becomes one region: RAM into the RAM
// list, anything else (reserved memory) into the regions list.
void Dt::add_reg_regions(Node node, const char *name, bool is_ram) const {
  Node p = node.parent();
  Array_prop<2> reg;
  if (!node.get_reg_array(p, &reg))
    return;
  for (uint32_t i = 0; i < reg.elements(); ++i) {
    uint64_t a, s;
    if (!node.get_reg(p, reg, i, &a, &s))
      continue;
    // A region is never empty and never wraps; a tree that says otherwise
    // loses the entry, not the boot.
    if (s == 0) {
      node.msg("Skipping reg entry %u: size 0.\n", unsigned(i));
      continue;
    }
    if (s - 1 > ~0ull - a) {
      node.msg("Skipping reg entry %u: end beyond the address space.\n", unsigned(i));
      continue;
    }
    if (is_ram) {
      // A store there would fault in the loader, before the kernel could
      // say anything.
      if (beyond_physical_addresses(a, s)) {
        node.msg("Skipping reg entry %u: RAM beyond the processor's %u-bit physical addresses.\n", unsigned(i),
                 physical_address_bits());
        continue;
      }
      Region r = Region::start_size(a, s, ram_region_name, Region::Ram);
      if (!ram_already_listed(r))
        ram->add(r, Region_list::Overlap_refused);
    } else {
      regions->add(Region::start_size(a, s, name, Region::Arch), Region_list::Overlap_refused);
    }
  }
}

void Dt::discover_ram() const {
  static const char memory[] = "memory";   // matched with its NUL: 7 bytes
  for (int off = fdt_node_offset_by_prop_value(_fdt, -1, "device_type", memory, sizeof(memory));
       off >= 0;
       off = fdt_node_offset_by_prop_value(_fdt, off, "device_type", memory, sizeof(memory))) {
    Node n(_fdt, off);
    if (!n.is_enabled())
      continue;
    add_reg_regions(n, ram_region_name, true);
  }
}

void Dt::discover_reserved() const {
  Node rm = node_by_path("/reserved-memory");
  if (!rm.is_valid())
    return;
  for (int off = fdt_first_subnode(_fdt, rm.offset); off >= 0; off = fdt_next_subnode(_fdt, off)) {
    Node c(_fdt, off);
    if (!c.is_enabled())
      continue;
    // The name inside the blob is the region's name (not a copy).
    const char *name = c.name();
    add_reg_regions(c, name ? name : reserved_region_name, false);
  }
}

void Dt::discover_memory() const {
  if (!_fdt)
    return;
  discover_ram();
  discover_reserved();
  regions->add(Region::start_size(address(), total_size(), dtb_region_name, Region::Root), Region_list::Overlap_refused);
}

uint64_t Dt::find_cpu_release_address() const {
  constexpr uint64_t none = ~0ull;
  Node cpus = node_by_path("/cpus");
  if (!cpus.is_valid())
    return none;
  uint64_t result = none;
  for (int off = fdt_first_subnode(_fdt, cpus.offset); off >= 0; off = fdt_next_subnode(_fdt, off)) {
    Node c(_fdt, off);
    const char *type = c.get_prop_str("device_type");
    if (!type || strcmp(type, "cpu"))
      continue;   // a CPU map or anything else that is no CPU
    // The first CPU started another way decides for all of them.
    if (!c.has_prop_string("enable-method", "spin-table"))
      return result;
    uint32_t n = 0;
    const uint32_t *cells = c.get_prop_cells("cpu-release-addr", &n);
    uint64_t v = cells ? read_cells(cells, n) : none;
    if (result == none)
      result = v;
    else if (v != result)
      c.msg("Sorry: Target uses core-specific CPU release addresses, but only one currently "
            "supported.\n");
  }
  return result;
}
