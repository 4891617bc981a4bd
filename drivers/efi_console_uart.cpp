#include "drivers/efi_console_uart.h"

#include "drivers/efi_firmware.h"
#include "port/firmware.h"

// Built by the static constructors with no key pending.
Efi_console_uart efi_console;

int Efi_console_uart::write(const char *data, uint64_t count, bool) const {
  for (uint64_t i = 0; i < count; ++i) {
    const uint16_t text[2] = {static_cast<unsigned char>(data[i]), 0};
    port::fw::output_string(efi_firmware.system_table, text);
  }
  return static_cast<int>(count);
}

int Efi_console_uart::char_avail() const {
  // A key without a Unicode character (a function key) is skipped and the
  // next key stroke read.
  while (!pending_key) {
    uint16_t scan_code = 0, unicode_char = 0;
    if (!port::fw::read_key(efi_firmware.system_table, &scan_code, &unicode_char)) {
      pending_key = 0;
      return false;
    }
    pending_key = unicode_char;
  }
  return true;
}

int Efi_console_uart::get_char(bool blocking) const {
  for (;;) {
    if (char_avail()) {
      uint16_t c = pending_key;
      pending_key = 0;
      return c;
    }
    if (!blocking) return -1;
  }
}
