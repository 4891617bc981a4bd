// What C++ code and the prebuilt libfdt expect from a runtime on the target.
// Nothing here allocates; anything that cannot happen in a correct loader
// ends in panic so that it is reported instead of silently corrupting.
#include <stddef.h>
#include <stdint.h>

#include "platform/fatal.h"

extern "C" {

// libfdt is built with the stack protector. There is no entropy this early,
// so the guard is a fixed value with a zero byte (stops string overruns)
// and otherwise unlikely bits.
uintptr_t __stack_chk_guard = 0x00e1f7a3c59b2d64ull;

[[noreturn]] void __stack_chk_fail() { panic("Stack corruption detected"); }

[[noreturn]] void __cxa_pure_virtual() { panic("Pure virtual function called"); }

// Static objects register their destructors here. The loader never exits
// back through its static destructors, so nothing is kept.
void *__dso_handle = nullptr;
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }

}

// Deleting destructors of classes with virtual destructors refer to these;
// every object of the loader is static, so a call means a bug.
void operator delete(void *) noexcept { panic("operator delete called"); }
void operator delete(void *, size_t) noexcept { panic("operator delete called"); }
