// What a board description says: the plain facts of one machine that the
// loader's platform, qvsim's machine and device models, qvimage's checks,
// qvexample and the test kernel all need. Each board fills one in, in a
// header of its own (boards/NAME.h); boards/boards.h lists them.
// Freestanding: constants only.
#pragma once

#include <stdint.h>

namespace boards {

struct Bank {
  uint64_t base, size;
  constexpr uint64_t last() const { return base + size - 1; }
};

// The console UART: where its registers lie, and what the loader tells the
// kernel about it (the 28-byte description of formats/kernel_options.h).
struct Uart {
  const char *kind;      // the controller: "LINFlexD", "PL011"
  uint64_t base, size;   // the register block
  uint32_t clock;        // reference clock in Hz: the description's base rate
  uint32_t baud;         // what the kernel is told (the firmware set the rate)
  uint16_t irq;          // as the kernel numbers it
  uint8_t reg_shift;
  uint8_t access_kind;   // kopt::uart::access_kind_*
};

struct Board {
  const char *name;           // --platform, "qvi:PT", the stub's identity, the kernel info page
  Bank ram[2];                // the usual machine's RAM (a tree or the firmware reports it); qvsim's first
  unsigned ram_banks;         // banks in ram
  const char *ram_named;      // how messages name that RAM
  uint64_t loader_ram_base;   // "-modaddr" counts from it; "qvi:rambase"
  uint64_t default_modaddr;   // the module address without "-modaddr"
  uint64_t load_address;      // where qvsim's firmware loads the loader by default
  Uart uart;                  // the console
};

} // namespace boards
