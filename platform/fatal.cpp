// The fatal-error routines and the restart path.
#include "platform/fatal.h"

#include <stdarg.h>

#include "drivers/uart.h"
#include "loader/globals.h"
#include "platform/platform.h"
#include "port/port.h"
#include "qvlibc/stdio.h"

void panic(const char *format, ...) {
  port::note_fatal_message_begins();
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  // The newline also pushes the line-buffered message out.
  putchar('\n');
  port::note_fatal_message_ends();
  reboot_on_key();
}

void assert_fail(const char *expression, const char *file, unsigned line, const char *function) {
  port::note_fatal_message_begins();
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, int(line), function ? function : "?function?",
         expression);
  panic("Assertion");
}

void exit(int) { reboot_on_key(); }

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
