// The kernel info page: finding a node's page in the loaded kernel and
// filling it with the memory descriptors, entries, module information
// block and platform name.
#pragma once

#include <stdint.h>

#include "formats/kip.h"
#include "formats/mbi.h"
#include "loader/boot_modules.h"
#include "loader/globals.h"
#include "loader/region.h"

// The node's page (a loader pointer), found through the info-page segment
// of the kernel, or by the page magic inside the Kern regions when the
// kernel has no such segment. Null if the segment has no page for the node.
qv_kernel_info_t *find_kip(const Module &kernel, uint64_t offset, unsigned node);

void init_kip(qv_kernel_info_t *qvi, boot_info_t *boot_info, qvutil_qvmod_info *mbi,
              Region_list *ram, Region_list *regions);
