// The restart path behind the fatal-error routines: a wait for a key on
// the console, "Rebooting." and the platform's reset; or, as "-onfail="
// asks, a return to the firmware or a reset without waiting.
#include "loader/restart.h"

#include <stdint.h>

#include "drivers/efi_firmware.h"
#include "drivers/uart.h"
#include "loader/firmware_memory.h"
#include "loader/platform.h"
#include "port/firmware.h"
#include "port/port.h"
#include "qvlibc/fatal.h"
#include "qvlibc/stdio.h"

namespace {

// The stop's message, the exit data of a return to the firmware.
char stop_message[256];

[[noreturn]] void end_unattended() {
  if (onfail == Onfail::Exit && started_by_uefi()) {
    puts("\nReturning to the firmware.");
    // The firmware's boot manager goes on with its next boot option.
    const char *why = fatal_message();
    port::fw::exit_image(efi_firmware.image_handle, port::fw::status_load_error, *why ? why : "qvboot: boot failed");
    // Exit refused: a reset is the next best way out.
  }
  // At the direct entry there is no firmware to return to: "exit" resets.
  puts("\nRebooting.\n");
  if (started_by_uefi()) port::fw::reset_system();
  reboot();
}

} // namespace

void set_onfail(Onfail mode) {
  onfail = mode;
  if (mode == Onfail::Key)
    keep_fatal_message(nullptr, 0);
  else
    keep_fatal_message(stop_message, sizeof stop_message);
}

void reboot_on_key() {
  port::note_restart_path();
  if (onfail != Onfail::Key) end_unattended();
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
