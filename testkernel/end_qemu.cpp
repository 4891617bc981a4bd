// The end of a run in QEMU: semihosting SYS_EXIT with the verdict.
#include <stdint.h>

#include "platform.h"

namespace tk {

void end_run(bool passed, bool)
{
  // SYS_EXIT (0x18) with a pointer to {ADP_Stopped_ApplicationExit, code}.
  static volatile uint64_t block[2];
  block[0] = 0x20026;
  block[1] = passed ? 0 : 1;
  register uint64_t x0 asm("x0") = 0x18;
  register uint64_t x1 asm("x1") = uint64_t(block);
  asm volatile("hlt #0xf000" : : "r"(x0), "r"(x1) : "memory");
  // Without semihosting the instruction traps into the firmware or does
  // nothing; stay here so the run ends by its timeout.
  for (;;) asm volatile("wfe");
}

} // namespace tk
