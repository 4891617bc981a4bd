// The restart path behind the fatal-error routines: a wait for a key on
// the console, "Rebooting." and the platform's reset.
#include <stdint.h>

#include "drivers/uart.h"
#include "loader/globals.h"
#include "loader/platform.h"
#include "port/port.h"
#include "qvlibc/fatal.h"
#include "qvlibc/stdio.h"

void reboot_on_key() {
  port::note_restart_path();
  puts("\n\x1b[1mKey press reboots...\x1b[m");
  // Without a console this returns at once and the reset follows.
  console_getchar();
  puts("Rebooting.\n");
  reboot();
}

void reboot() {
  if (plat) plat->restart_machine();
  // Before a platform is selected there is nothing to reset; otherwise the
  // reset takes a moment to take effect.
  port::spin_forever(plat ? "waiting for the reset" : "no platform to reset");
}
