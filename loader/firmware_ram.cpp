// RAM from the firmware for an image that does not name it, so one image
// boots boards with different RAM. Runs of the loader that give "-mem=" or
// hand over a tree do not come here, or (a handed-over tree) take the
// tree's path unchanged and print nothing new.
//
// The firmware's tree is preferred to its memory map: it describes RAM as
// the board's maker wrote it, carries "/reserved-memory" and the CPUs'
// release address, and the root task gets it as ".fdt" as after a direct
// start. A tree that names no RAM gives way to the memory map (the tree
// stays attached for the root task and the release address).
#include "loader/firmware_ram.h"

#include "loader/firmware_memory.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "port/firmware.h"
#include "qvlibc/stdio.h"

#include <stdint.h>

bool detect_ram_with_firmware(Dt &dt, Dt_module &module, Internal_module_list *list) {
  if (dt.have_fdt()) {
    dt.discover_memory();
    return false;
  }
  if (started_by_uefi()) {
    void *table = nullptr;
    if (port::fw::get_configuration_table(port::fw::dtb_guid, &table) && table) {
      // The table entry is the tree's physical address (UEFI maps
      // memory one to one).
      dt.init(reinterpret_cast<uintptr_t>(table));
      if (dt.have_fdt()) {
        if (list) list->push_front(&module);
        printf("  RAM from the firmware's device tree at %lx\n", (unsigned long)dt.address());
        dt.discover_memory();
        if (ram->count() != 0) return true;
        printf("  The firmware's device tree names no RAM\n");
      }
    }
    if (add_ram_from_memory_map() && ram->count() != 0) {
      printf("  RAM from the UEFI memory map\n");
      return true;
    }
  }
  dt.check_have_fdt();   // stops the boot: no tree, and no RAM from the firmware
  panic("The firmware's device tree and memory map name no RAM: give RAM with \"-mem=SIZE@BASE\" on the "
        "loader command line.");
}
