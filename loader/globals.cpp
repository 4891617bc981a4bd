// The global state of the boot sequence.
#include "loader/globals.h"

#include "loader/platform.h"
#include "loader/restart.h"
#include "qvlibc/string.h"

Platform *plat = nullptr;

Region ram_storage[ram_capacity];
Region regions_storage[regions_capacity];

namespace {
// The lists themselves are reached only through the two pointers below;
// startup sets them up (init) before first use.
Region_list ram_list;
Region_list regions_list;
Memory memory(&ram_list, &regions_list);
} // namespace

Region_list *ram = &ram_list;
Region_list *regions = &regions_list;
Memory *mem = &memory;

// A build setting of the platform; initialised with the other static
// objects before the boot sequence runs.
uint64_t modaddr = config::default_modaddr;
uint32_t loader_kernel_flags = 0;
uint8_t kernel_uart[28] = {};
Onfail onfail = Onfail::Key;

void reset_boot_state() {
  plat = nullptr;
  regions->init(regions_storage, regions_capacity, "regions");
  ram->init(ram_storage, ram_capacity, "RAM");
  modaddr = config::default_modaddr;
  loader_kernel_flags = 0;
  memset(kernel_uart, 0, sizeof kernel_uart);
  set_onfail(Onfail::Key);
}
