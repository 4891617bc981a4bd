#include "loader/arch-arm64/physical_addresses.h"

#include "port/port.h"

unsigned physical_address_bits() {
  static const unsigned bits[] = {32, 36, 40, 42, 44, 48, 52};
  const unsigned pa_range = unsigned(port::read_sysreg(port::Sysreg::ID_AA64MMFR0_EL1) & 0xf);
  return pa_range < sizeof bits / sizeof *bits ? bits[pa_range] : 52;
}

bool beyond_physical_addresses(uint64_t address, uint64_t size) {
  const unsigned b = physical_address_bits();
  return (address >> b) != 0 || ((address + size - 1) >> b) != 0;
}
