// The processor's physical address range (ID_AA64MMFR0_EL1.PARange): RAM
// beyond it cannot be reached, whatever the tree or the command line
// says, and a store there faults in the loader before it can say why.
#pragma once

#include <stdint.h>

// The processor's physical addresses in bits: 32 to 52.
unsigned physical_address_bits();

// Whether [address, address + size) reaches beyond them (size > 0, no wrap).
bool beyond_physical_addresses(uint64_t address, uint64_t size);
