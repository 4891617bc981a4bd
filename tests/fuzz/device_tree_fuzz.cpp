// A device tree as the boot stage hands it over: the checks on attaching
// it, RAM and reserved memory from it, the CPU release address, the
// ".fdt" module entry, and the access layer on every node of the tree.
//
// The blob lies flush against the end of its RAM bank. libfdt is not
// instrumented, so that guard is what catches its reads past the blob. The
// blob is what its header says it is: the input cut or zero-extended to the
// header's total size (and never shorter than a header), so a read beyond
// the declared blob faults. libfdt wants the blob 8-byte aligned, as boot
// stages place it: the blob's end is rounded up to 8 with zeros, so only a
// read of more than those few bytes beyond it is seen. Trees that declare more than 1 MiB are not
// tried: this machine has no room for them.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "port/host/sim.h"
#include "tests/fuzz/harness.h"

#include <libfdt.h>

#include "formats/kernel_options.h"
#include "formats/mbi.h"
#include "loader/dt.h"
#include "loader/dt_platform.h"
#include "loader/globals.h"

namespace {

constexpr uint64_t ram_bank = 0x80000000, ram_bank_size = 0x10000;
constexpr uint64_t tree_bank = 0x90000000;
constexpr uint32_t header_size = 40, max_tree = 1u << 20;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The access layer on one node, as the discovery code would use it.
void visit(const Dt::Node &n) {
  n.name();
  n.is_enabled();
  n.get_prop_str("compatible");
  n.has_prop_string("compatible", "arm,psci");
  uint32_t count = 0;
  n.get_prop_cells("cpu-release-addr", &count);
  uint32_t ac, sc;
  n.get_cells(&ac, &sc);
  Dt::Node p = n.parent();
  Dt::Array_prop<2> reg;
  if (!p.is_valid() || !n.get_reg_array(p, &reg)) return;
  for (uint32_t i = 0; i < reg.elements() && i < 64; ++i) {
    uint64_t a, s;
    n.get_reg(p, reg, i, &a, &s);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t blob = header_size;
  if (size >= 8) blob = std::max(header_size, be32(data + 4));
  if (blob > max_tree) return 0;
  std::vector<uint8_t> bytes(data, data + std::min(size, size_t(blob)));
  bytes.resize((size_t(blob) + 7) & ~size_t(7), 0);

  fuzz::fresh_machine();
  fuzz::map_ram(ram_bank, ram_bank_size);
  const uint64_t pa = fuzz::place_at_end(tree_bank, 0x1000, bytes.data(), bytes.size());

  fuzz::run("device tree", [&] {
    Dt dt;
    Dt_module module(&dt);
    Internal_module_list list;
    dt_attach_device_tree(dt, module, &list, pa);
    if (!dt.have_fdt()) return;
    int depth = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(dt.fdt(), off, &depth))
      visit(Dt::Node(dt.fdt(), off));
    dt_detect_ram(dt);
    uint8_t *record = port::phys_bytes(ram_bank);
    dt_amend_kernel_options(dt, reinterpret_cast<Kernel_options *>(record));
    module.set_range(port::phys_bytes(ram_bank + 0x1000));
  });
  return 0;
}
