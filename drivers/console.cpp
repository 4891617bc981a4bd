// The console switch and the C subset's output and input hooks.

#include "drivers/uart.h"
#include "qvlibc/errno.h"
#include "qvlibc/stdio.h"

namespace {
Uart *current_console;
}

Uart *console_uart() { return current_console; }

void set_console_uart(Uart *uart) { current_console = uart; }

extern "C" long console_write(int fd, const void *data, unsigned long length) {
  // No console: the text is dropped, reported as written.
  if (!current_console) return static_cast<long>(length);
  if (fd != 1 && fd != 2) {
    errno = QV_EBADF;
    return -1;
  }
  const char *bytes = static_cast<const char *>(data);
  for (unsigned long i = 0; i < length; ++i) {
    if (bytes[i] == '\n') current_console->write("\r", 1, true);
    current_console->write(&bytes[i], 1, true);
  }
  return static_cast<long>(length);
}

int console_getchar() {
  if (!current_console) return -1;
  int c;
  // A polling loop: a blocking get_char is never used.
  while ((c = current_console->get_char(false)) == -1) {
  }
  return c;
}
