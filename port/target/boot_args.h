// The direct entry's register arguments on the target (x0..x3 at entry).
// The direct entry stores them here; port::boot_args() hands them out.
#pragma once

#include <stdint.h>

extern "C" uint64_t qv_boot_args[4];
