// The firmware's text console as a console device: bytes go to ConOut,
// keys come from ConIn, both through the system table the UEFI layer keeps.
#pragma once

#include <stdint.h>

#include "drivers/uart.h"

class Efi_console_uart : public Uart {
public:
  bool init(const Register_block *) override { return true; }
  int get_char(bool blocking = true) const override;
  int char_avail() const override;
  int write(const char *data, uint64_t count, bool blocking = true) const override;

private:
  // A key read ahead by char_avail; 0: none.
  mutable uint16_t pending_key = 0;
};

// The one firmware console; it becomes the console when the UEFI layer
// selects it.
extern Efi_console_uart efi_console;
