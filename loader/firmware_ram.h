// Where RAM comes from when the loader command line gives none.
#pragma once

#include "loader/boot_modules.h"
#include "loader/dt.h"

// RAM (and reserved memory) for a boot without "-mem=":
// 1. from the tree the boot stage handed over, if one is attached (the
//    direct entry);
// 2. under the UEFI entry, from the device tree in the firmware's
//    configuration table: attached to dt and offered to the root task
//    through module at the front of list, then used as a handed-over tree;
//    a damaged one is reported and dropped;
// 3. under the UEFI entry, from the firmware's memory map;
// otherwise the boot stops, saying how to give RAM. Paths 2 and 3 print
// where RAM came from and answer true: the firmware's own memory must then
// be kept as well.
bool detect_ram_with_firmware(Dt &dt, Dt_module &module, Internal_module_list *list);
