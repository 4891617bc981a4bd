// The platform operations every device-tree platform shares: attach the
// tree handed over by the boot stage, take RAM from it, and give the kernel
// the CPU release address. The platforms' own operations delegate here.
#pragma once

#include <stdint.h>

#include "loader/boot_modules.h"
#include "loader/dt.h"

struct Kernel_options;

// Attach the tree at address (0: none) and, if one is attached, offer it to
// the root task by putting its module at the front of the list.
void dt_attach_device_tree(Dt &dt, Dt_module &module, Internal_module_list *list, uint64_t address);
// RAM, reserved memory and the blob from the tree, which must be there.
void dt_detect_ram(Dt &dt);
// The spin-table release address from the tree, else the fallback.
void dt_amend_kernel_options(Dt &dt, Kernel_options *options);
