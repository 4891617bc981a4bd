// Physical memory and device registers on the target: the loader runs on
// the firmware's identity mapping, so a physical address is a pointer and a
// register access is one volatile load or store of the named width.
#include "port/port.h"

namespace port {

void *phys_to_ptr(uint64_t pa) { return reinterpret_cast<void *>(static_cast<uintptr_t>(pa)); }
uint64_t ptr_to_phys(const void *p) { return reinterpret_cast<uintptr_t>(p); }

template <typename T> static inline T mmio_load(uint64_t addr) {
  return *reinterpret_cast<volatile T *>(static_cast<uintptr_t>(addr));
}
template <typename T> static inline void mmio_store(uint64_t addr, T v) {
  *reinterpret_cast<volatile T *>(static_cast<uintptr_t>(addr)) = v;
}

uint8_t mmio_read8(uint64_t addr) { return mmio_load<uint8_t>(addr); }
uint16_t mmio_read16(uint64_t addr) { return mmio_load<uint16_t>(addr); }
uint32_t mmio_read32(uint64_t addr) { return mmio_load<uint32_t>(addr); }
void mmio_write8(uint64_t addr, uint8_t v) { mmio_store(addr, v); }
void mmio_write16(uint64_t addr, uint16_t v) { mmio_store(addr, v); }
void mmio_write32(uint64_t addr, uint32_t v) { mmio_store(addr, v); }

} // namespace port
