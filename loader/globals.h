// The global state of the boot sequence.
#pragma once

#include <stdint.h>

#include "loader/region.h"
#include "port/entry.h"

class Platform;

extern Platform *plat;
// The RAM list ("RAM", 32 regions) and the regions list ("regions", 300),
// with the Memory allocator over both.
extern Region_list *ram;
extern Region_list *regions;
extern Memory *mem;
constexpr unsigned ram_capacity = 32;
constexpr unsigned regions_capacity = 300;
extern Region ram_storage[ram_capacity];
extern Region regions_storage[regions_capacity];

extern uint64_t modaddr;
extern uint32_t loader_kernel_flags;
extern uint8_t kernel_uart[28];

// What a stop that would enter the restart path does ("-onfail="): wait
// for a key as ever, return to the firmware, or reset at once.
enum class Onfail : uint8_t { Key, Exit, Reset };
extern Onfail onfail;

struct boot_info_t {
  uint64_t kernel_entry;
  uint64_t vigil0_entry;
  uint64_t roottask_entry;
};

// reset_boot_state() is declared with the loader's entries (port/entry.h).

void startup(const char *cmdline);
