// What C++ code expects from a runtime on the target, beyond what the C
// subset provides (libc/src: the stack protector's guard, operator delete).
// Nothing here allocates; what cannot happen in a correct loader ends in
// panic so that it is reported instead of running on.
#include "qvlibc/fatal.h"

extern "C" {

[[noreturn]] void __cxa_pure_virtual() { panic("Pure virtual function called"); }

// Static objects register their destructors here. The loader never leaves
// through its static destructors, so nothing is kept.
void *__dso_handle = nullptr;
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }

}
