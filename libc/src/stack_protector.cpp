// The stack protector's guard and failure hook. Our own code is built
// without the protector, but the prebuilt libfdt archive of the target
// build refers to both. (On the host the host's C library has them.)

#if !defined(QV_HOST)

#include <stdint.h>

#include "qvlibc/fatal.h"

extern "C" {
uintptr_t __stack_chk_guard = 0x595e9fbd94fda766ull;

[[noreturn]] void __stack_chk_fail() { panic("stack smashing detected"); }
}

#endif
