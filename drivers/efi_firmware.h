// The UEFI layer: what the firmware handed over and what was learnt from it.
#pragma once

// One static record, zero until efi_init writes it.
struct Efi_firmware {
  void *image_handle;   // the loader's image handle, as passed to the entry
  void *system_table;   // the UEFI system table, as passed to the entry; the
                        // firmware console reaches ConIn/ConOut through it
  void *rsdp;           // the ACPI root pointer from the configuration table, or 0
};

extern Efi_firmware efi_firmware;

// Called once by the UEFI entry, after the static constructors and before
// platform selection: records the handle and the table, initialises
// gnu-efi, prints the UEFI banner, makes the firmware console the console
// and looks up the ACPI root pointer (2.0 first, then 1.0).
void efi_init(void *image_handle, void *system_table);
