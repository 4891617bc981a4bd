// The test kernel's own extent, from its linker script.
#pragma once

#include <stdint.h>

extern "C" {
extern char __kernel_start[], __text_end[], __kernel_end[];
extern char __bss_start[], __bss_end[];
extern char _start[];
extern uint64_t entry_daif, entry_sp;
}

namespace tk {
inline uint64_t addr(const void *p) { return reinterpret_cast<uint64_t>(p); }
} // namespace tk
