// The simulated device bus: each register access goes to the device model
// mapped at its address; stores to recording devices are kept in order.

#include <cstdio>
#include <cstdlib>
#include <map>

#include "port/host/core.h"
#include "port/host/model_support.h"
#include "port/host/sim.h"

namespace sim {
namespace {
// Routes simulated register accesses: the port's mmio functions call bus_read or bus_write, which
// look up the mapping and pass the device an offset from its base. Mappings and the write log are
// shared state that lasts until reset_bus; devices are held by plain pointer and not freed here.
struct Mapping {
  uint64_t size;
  Device *dev;
  bool record;
};
std::map<uint64_t, Mapping> devices;   // by base address
std::vector<Mmio_write> writes;

[[noreturn]] void unmapped(uint64_t addr) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "access to unmapped device address 0x%llx",
                static_cast<unsigned long long>(addr));
  // Without a run there is nothing to jump out of, so the process aborts. Inside one, the jump
  // skips destructors, hence the plain char buffer.
  if (!in_run()) {
    std::fprintf(stderr, "sim: %s (outside a run)\n", buf);
    std::abort();
  }
  end_run_text(End::Panic, buf);
}

// The device at addr and addr's offset in it.
const Mapping &find(uint64_t addr, unsigned width, uint64_t *offset) {
  auto it = devices.upper_bound(addr);
  if (it != devices.begin()) {
    --it;
    uint64_t off = addr - it->first;
    // The first test keeps the subtraction from wrapping. With size 0x10, four bytes at offset 0xc
    // fit; at 0xd only 3 remain, so the access is unmapped.
    if (off < it->second.size && width <= it->second.size - off) {
      *offset = off;
      return it->second;
    }
  }
  unmapped(addr);
}

} // namespace

uint64_t bus_read(uint64_t addr, unsigned width) {
  uint64_t off;
  const Mapping &m = find(addr, width, &off);
  // Width 8 is separate because shifting a 64-bit value by 64 is undefined.
  uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  return m.dev->read(off, width) & mask;
}

void bus_write(uint64_t addr, unsigned width, uint64_t value) {
  uint64_t off;
  const Mapping &m = find(addr, width, &off);
  // Logged before the device acts, so a store that ends the run is still recorded.
  if (m.record) writes.push_back({addr, width, value});
  m.dev->write(off, width, value);
}

std::vector<Device_range> device_ranges() {
  std::vector<Device_range> out;
  for (const auto &d : devices) out.push_back({d.first, d.second.size});
  return out;
}

void map_device(uint64_t base, uint64_t size, Device *dev, bool record_writes) {
  // Mapping the same base again replaces the earlier entry.
  devices[base] = {size, dev, record_writes};
}

const std::vector<Mmio_write> &mmio_writes() { return writes; }

void reset_bus() {
  devices.clear();
  writes.clear();
}

} // namespace sim

namespace port {
uint8_t mmio_read8(uint64_t addr) { return static_cast<uint8_t>(sim::bus_read(addr, 1)); }
uint16_t mmio_read16(uint64_t addr) { return static_cast<uint16_t>(sim::bus_read(addr, 2)); }
uint32_t mmio_read32(uint64_t addr) { return static_cast<uint32_t>(sim::bus_read(addr, 4)); }
void mmio_write8(uint64_t addr, uint8_t v) { sim::bus_write(addr, 1, v); }
void mmio_write16(uint64_t addr, uint16_t v) { sim::bus_write(addr, 2, v); }
void mmio_write32(uint64_t addr, uint32_t v) { sim::bus_write(addr, 4, v); }
} // namespace port
