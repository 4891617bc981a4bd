// The UEFI memory map: the memory the firmware keeps while the kernel runs,
// and RAM for a boot that has no other source of it. Both platforms use it
// under the UEFI entry.
#pragma once

#include <stdint.h>

// True under the UEFI entry (the firmware handed over its system table);
// false at the direct entry, where no firmware call may be made.
bool started_by_uefi();

// The region names of the memory the firmware keeps (Arch, sub-type 0).
namespace efi_region {
extern const char reserved[];        // ".efi_reserved"
extern const char boot_services[];   // ".efi_boot_services"
extern const char runtime[];         // ".efi_runtime"
extern const char acpi[];            // ".efi_acpi"
extern const char mmio[];            // ".efi_mmio"
extern const char unusable[];        // ".efi_unusable"
extern const char persistent[];      // ".efi_persistent"
extern const char unaccepted[];      // ".efi_unaccepted"
} // namespace efi_region

// The name under which a UEFI memory type is kept from the kernel and from
// placement, or null for memory that is free for them (conventional memory)
// or recorded elsewhere (the loader's own code and data).
const char *efi_region_name(uint32_t efi_memory_type);

// Records what the firmware keeps, as far as it lies in RAM, in the regions
// list and prints "  UEFI memory map: %u ranges kept for the firmware\n";
// without a memory map it says so and records nothing.
void keep_firmware_memory();

// Whether a descriptor of this type and these attributes is RAM.
bool efi_memory_is_ram(uint32_t efi_memory_type, uint64_t attribute);
// Adds the RAM of the memory map to the RAM list (neighbouring descriptors
// joined); false if there is no memory map. The RAM list's limits apply.
bool add_ram_from_memory_map();
