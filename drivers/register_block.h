// The registers of one device. Offsets are byte offsets as with a register
// shift of 0; the implementation scales them. Reads are zero-extended.
#pragma once

#include <stdint.h>

class Register_block {
public:
  virtual uint8_t read8(uint64_t offset) const = 0;
  virtual uint16_t read16(uint64_t offset) const = 0;
  virtual uint32_t read32(uint64_t offset) const = 0;
  virtual void write8(uint64_t offset, uint8_t v) const = 0;
  virtual void write16(uint64_t offset, uint16_t v) const = 0;
  virtual void write32(uint64_t offset, uint32_t v) const = 0;
  virtual uint64_t addr(uint64_t offset) const = 0;
  virtual void delay() const {}
  virtual ~Register_block() {}
};

// Memory-mapped registers at base + (offset << shift), one access of the
// named width each, through the port's device-register seam.
class Mmio_register_block : public Register_block {
public:
  Mmio_register_block(uint64_t base, uint8_t shift = 0) : _base(base), _shift(shift) {}
  uint8_t read8(uint64_t offset) const override;
  uint16_t read16(uint64_t offset) const override;
  uint32_t read32(uint64_t offset) const override;
  void write8(uint64_t offset, uint8_t v) const override;
  void write16(uint64_t offset, uint16_t v) const override;
  void write32(uint64_t offset, uint32_t v) const override;
  uint64_t addr(uint64_t offset) const override { return _base + (offset << _shift); }

private:
  uint64_t _base;
  uint8_t _shift;
};
