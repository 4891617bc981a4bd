// The jump into the kernel.
#include "loader/arch-arm64/platform_arm.h"
#include "qvlibc/fatal.h"
#include "port/port.h"

void Platform_arm::start_kernel(uint64_t entry) {
  // The kernel starts in the loader's own processor state: no cache or MMU
  // maintenance, no change of exception level or interrupt masks.
  port::call_kernel(entry);
  // A kernel that comes back has nowhere to go.
  exit(-100);
}
