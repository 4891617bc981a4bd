// A console device.
#pragma once

#include <stdint.h>

class Register_block;

// What the loader asks of a console device: bring-up initialises it,
// console_write writes to it, console_getchar polls it for a key.
class Uart {
public:
  virtual bool init(const Register_block *regs) = 0;
  virtual ~Uart() {}
  // A received character, or -1 if none is waiting and blocking is false.
  virtual int get_char(bool blocking = true) const = 0;
  // Non-zero when a received character is waiting.
  virtual int char_avail() const = 0;
  virtual int write(const char *data, uint64_t count, bool blocking = true) const = 0;

protected:
  const Register_block *_regs = nullptr;
};

// The current console; none (null) discards output and has no input.
Uart *console_uart();
void set_console_uart(Uart *uart);
// One key from the console, waiting for it; -1 when there is no console.
int console_getchar();
