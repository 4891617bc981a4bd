// The port's view of the loaded loader image, its boot arguments and its
// static constructor tables, as a test or qvsim set them up.

#include "port/host/core.h"
#include "port/host/ctor_tables.h"
#include "port/host/sim.h"

namespace sim {
namespace {
// The setters store physical addresses and tables here, and the port functions turn the addresses
// into host pointers anew on each call, so a change of image shows at once.
Loader_image image;
uint64_t args[4];
Ctor_table ctor_tables[3];
} // namespace

void set_loader_image(const Loader_image &img) { image = img; }

void set_boot_args(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
  args[0] = x0;
  args[1] = x1;
  args[2] = x2;
  args[3] = x3;
}

void set_static_constructor_tables(const Ctor_table *tables) {
  // A null argument empties all three tables; otherwise the caller must supply three entries.
  for (int i = 0; i < 3; ++i) ctor_tables[i] = tables ? tables[i] : Ctor_table{nullptr, nullptr};
}

void reset_loader_image() {
  image = Loader_image{};
  set_boot_args(0);
  set_static_constructor_tables(nullptr);
}

} // namespace sim

namespace port {
uintptr_t loader_load_address() { return reinterpret_cast<uintptr_t>(phys_to_ptr(sim::image.load_address)); }
uintptr_t loader_image_start() { return reinterpret_cast<uintptr_t>(phys_to_ptr(sim::image.image_start)); }
uintptr_t loader_data_end() { return reinterpret_cast<uintptr_t>(phys_to_ptr(sim::image.data_end)); }
uint8_t *image_info_record() { return phys_bytes(sim::image.info_record); }
uintptr_t loader_image_end() {
  uint64_t end = sim::image.image_end;
  // Zero means no end was given, so the image may reach to the end of the bank holding its load
  // address: 0x40200000 in a 1 GiB bank at 0x40000000 gives 0x80000000. Outside every bank the end
  // equals the load address.
  if (end == 0) {
    end = sim::image.load_address;
    for (const sim::Bank &b : sim::ram_banks())
      if (sim::image.load_address >= b.base && sim::image.load_address - b.base < b.size) end = b.base + b.size;
  }
  return reinterpret_cast<uintptr_t>(phys_to_ptr(end));
}
// Callers get the live array, so a later set_boot_args() changes what they read.
const uint64_t *boot_args() { return sim::args; }
} // namespace port

void static_constructor_tables(Ctor_table tables[3]) {
  for (int i = 0; i < 3; ++i) tables[i] = sim::ctor_tables[i];
}
