// Boot counting for A/B slots: "-tries=N" with "-slot=NAME" on the loader
// command line keeps the number of boots of this slot that did not report
// success in a UEFI variable (formats/boot_tries.h).
#pragma once

// Before the hand-off: reads the slot's count; if N tries are used up, the
// slot is refused as a failure ("slot NAME: N tries used, not booting it";
// "-onfail=" decides what follows, a return to the firmware without it),
// otherwise the count goes up by one. Without UEFI variables, or without a
// usable "-slot=" name, a warning says that boots are not counted.
void count_boot_try(const char *cmdline);
