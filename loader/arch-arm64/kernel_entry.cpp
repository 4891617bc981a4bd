// The jump into the kernel.
#include "loader/arch-arm64/direct_caches.h"
#include "loader/arch-arm64/platform_arm.h"
#include "qvlibc/fatal.h"
#include "port/port.h"

void Platform_arm::start_kernel(uint64_t entry) {
  // The kernel starts in the loader's own processor state (no change of
  // exception level or interrupt masks), except that the direct entry's
  // MMU and caches go back off, cleaned to the point of coherency, as the
  // boot protocol promises the kernel; under UEFI nothing changes.
  direct_caches::turn_off();
  port::call_kernel(entry);
  // A kernel that comes back has nowhere to go.
  exit(-100);
}
