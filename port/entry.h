// The loader's two ways in: the port's start code (gnu-efi's start-up, the
// direct entry's assembly, the simulator) calls them; the loader defines
// them (loader/entry.cpp).
#pragma once

#include <stdint.h>

// The UEFI entry, called by the firmware stub once the image has relocated
// itself: static constructors, firmware layer, platform, boot image,
// startup. Returns 0 should startup ever come back.
unsigned long efi_main(void *image_handle, void *system_table);

// The direct entry's second half, for a start without firmware. The
// assembly entry has masked debug, SError, IRQ and FIQ, saved the four
// argument registers (port::boot_args), cleared the zero-initialised data
// and applied the image's own relocations. Spins should startup return.
[[noreturn]] void direct_main();
