// The fatal-error routines: the message, then the restart path.
#include "qvlibc/fatal.h"

#include <stdarg.h>

#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

// Where the loader wants the first message of a stop (keep_fatal_message).
char *kept = nullptr;
size_t kept_size = 0;

bool keeping() { return kept && kept_size && !kept[0]; }

void drop_trailing_newlines() {
  for (size_t n = strlen(kept); n > 0 && kept[n - 1] == '\n'; --n) kept[n - 1] = 0;
}

} // namespace

void keep_fatal_message(char *buffer, size_t size) {
  kept = size ? buffer : nullptr;
  kept_size = kept ? size : 0;
  if (kept) kept[0] = 0;
}

const char *fatal_message() { return kept ? kept : ""; }

void panic(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (keeping()) {
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(kept, kept_size, format, copy);
    va_end(copy);
    drop_trailing_newlines();
  }
  vprintf(format, ap);
  va_end(ap);
  // The newline also pushes the line-buffered message out.
  putchar('\n');
  reboot_on_key();
}

void assert_fail(const char *expression, const char *file, unsigned line, const char *function) {
  const char *fn = function ? function : "?function?";
  if (keeping()) snprintf(kept, kept_size, "%s:%d: %s: Assertion `%s' failed.", file, int(line), fn, expression);
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, int(line), fn, expression);
  panic("Assertion");
}

void exit(int code) {
  if (keeping()) snprintf(kept, kept_size, "exit code %d", code);
  reboot_on_key();
}
