/*
 * Offsets pass through the virtual addr() before reaching the port, so callers give them unscaled
 * and an override of addr() redirects reads and writes alike.
 */
#include "drivers/register_block.h"
#include "port/port.h"

uint8_t Mmio_register_block::read8(uint64_t offset) const { return port::mmio_read8(addr(offset)); }
uint16_t Mmio_register_block::read16(uint64_t offset) const { return port::mmio_read16(addr(offset)); }
uint32_t Mmio_register_block::read32(uint64_t offset) const { return port::mmio_read32(addr(offset)); }
// With a shift of 2, offset 0x38 lands at base + 0xe0.
void Mmio_register_block::write8(uint64_t offset, uint8_t v) const { port::mmio_write8(addr(offset), v); }
void Mmio_register_block::write16(uint64_t offset, uint16_t v) const { port::mmio_write16(addr(offset), v); }
void Mmio_register_block::write32(uint64_t offset, uint32_t v) const { port::mmio_write32(addr(offset), v); }
