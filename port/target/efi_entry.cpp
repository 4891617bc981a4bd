// The UEFI entry on the target. gnu-efi's _start has applied the image's
// relative relocations and calls this with the firmware's arguments; the
// loader's own entry takes them as opaque pointers.
// gnu-efi's headers declare C functions without C linkage of their own.
extern "C" {
#include <efi.h>
}

#include "port/entry.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  return static_cast<EFI_STATUS>(::efi_main(static_cast<void *>(image_handle),
                                            static_cast<void *>(system_table)));
}
