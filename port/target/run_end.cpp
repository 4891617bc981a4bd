// The end of the run on the target.
#include "port/port.h"

namespace port {

// The kernel is entered in the processor state the loader runs in: no
// arguments, no cache or MMU change.
void call_kernel(uint64_t entry) {
  reinterpret_cast<void (*)()>(static_cast<uintptr_t>(entry))();
}

void spin_forever(const char *) {
  for (;;)
    __asm__ volatile("wfe" ::: "memory");
}

void note_restart_path() {}

} // namespace port
