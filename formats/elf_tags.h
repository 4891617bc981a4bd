// Our two program-header tags, as numbers a linker script can use too
// (formats/elf.h gives them their C++ names; testkernel/kernel.ld its
// PHDRS).
#pragma once

#define QV_ELF_PT_KIP 0x10
#define QV_ELF_PT_KERNEL_OPTIONS 0x11
