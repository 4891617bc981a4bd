// The UEFI layer's initialisation.
#include "drivers/efi_firmware.h"

#include "drivers/efi_console_uart.h"
#include "drivers/uart.h"
#include "port/firmware.h"

Efi_firmware efi_firmware;

// In this configuration the firmware is used for its console and the ACPI
// root pointer only: its memory map is not imported (RAM comes from "-mem="
// or a device tree), no graphics mode is captured, and the boot services
// stay active until the kernel takes over.

void efi_init(void *image_handle, void *system_table) {
  efi_firmware.image_handle = image_handle;
  efi_firmware.system_table = system_table;
  port::fw::initialize_lib(image_handle, system_table);
  port::fw::print("EFI Qv::Bootstrap\n\r");
  set_console_uart(&efi_console);

  // The firmware keeps the ACPI tables; the loader only passes the root
  // pointer on. Newer firmware offers the 2.0 entry, older only 1.0.
  void *rsdp = nullptr;
  if (!port::fw::get_configuration_table(port::fw::acpi_20_guid, &rsdp) &&
      !port::fw::get_configuration_table(port::fw::acpi_10_guid, &rsdp)) {
    rsdp = nullptr;
    port::fw::print("No RSDP found in EFI system table\n\r");
  }
  efi_firmware.rsdp = rsdp;
}
