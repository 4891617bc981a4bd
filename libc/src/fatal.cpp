// The fatal-error routines: the message, then the restart path.
#include "qvlibc/fatal.h"

#include <stdarg.h>

#include "qvlibc/stdio.h"

void panic(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  // The newline also pushes the line-buffered message out.
  putchar('\n');
  reboot_on_key();
}

void assert_fail(const char *expression, const char *file, unsigned line, const char *function) {
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, int(line), function ? function : "?function?",
         expression);
  panic("Assertion");
}

void exit(int) { reboot_on_key(); }
