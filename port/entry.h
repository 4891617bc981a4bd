// The loader's two ways in: the port's start code (gnu-efi's start-up, the
// direct entry's assembly, the simulator) calls them; the loader defines
// them (loader/entry.cpp). And for a host that runs the loader again in
// the same process, the reset of its boot state (loader/globals.cpp).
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

// The boot state as the loader starts with it: no platform, both lists
// empty, the build's module address, no loader kernel flags, no console
// description, stops waiting for a key. The one reset the tests, the fuzz
// harness and a reused qvsim engine use.
void reset_boot_state();
