// The firmware seam: the few UEFI services the loader uses.
//
// On the target these are gnu-efi and the real system table. On the host
// they reach the simulated firmware of port/host (a console that collects
// text, queued keys, a configuration table, a memory map, ResetSystem).
// The system table is opaque to the loader: it is only handed back here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/efi_guids.h"

namespace port {
namespace fw {

// In the UEFI in-memory byte order; the configuration-table GUIDs the
// loader looks up (ACPI root pointer, device tree) are those of
// formats/efi_guids.h.
using efi::Guid;
using efi::acpi_10_guid;
using efi::acpi_20_guid;
using efi::dtb_guid;

// gnu-efi's InitializeLib.
void initialize_lib(void *image_handle, void *system_table);
// gnu-efi's Print of a plain ASCII text (no conversions are used).
void print(const char *ascii);
// ConOut->OutputString with one UCS-2 string. Status ignored by callers.
void output_string(void *system_table, const uint16_t *text);
// ConIn->ReadKeyStroke. False for an error status (including "no key").
bool read_key(void *system_table, uint16_t *scan_code, uint16_t *unicode_char);
// LibGetSystemConfigurationTable: true and *table set when present.
bool get_configuration_table(const Guid &guid, void **table);

// RuntimeServices->ResetSystem(EfiResetCold); false when the firmware
// offers no runtime services. Returns only on failure.
bool reset_system();

// The UEFI status values the loader names.
constexpr uint64_t efi_error_bit = 1ull << 63;
constexpr uint64_t status_load_error = efi_error_bit | 1;      // EFI_LOAD_ERROR
constexpr uint64_t status_unsupported = efi_error_bit | 3;     // EFI_UNSUPPORTED
constexpr uint64_t status_buffer_too_small = efi_error_bit | 5;
constexpr uint64_t status_not_found = efi_error_bit | 14;      // EFI_NOT_FOUND

// BootServices->Exit(image_handle, status, exit data): back to whoever
// started the image (the firmware's boot manager). The exit data is the
// text widened to UCS-2 in pool memory, as Exit wants it (none if the pool
// has no room). Returns only if there are no boot services or Exit fails.
void exit_image(void *image_handle, uint64_t status, const char *exit_data);

// RuntimeServices->GetVariable(name, guid, &attributes, &size, data): the
// UEFI status (status_unsupported without runtime services). *size holds
// the room at data and receives the variable's size (also when the room is
// too small: status_buffer_too_small). attributes may be null.
uint64_t get_variable(const uint16_t *name, const Guid &guid, uint32_t *attributes, uint64_t *size,
                      void *data);
// RuntimeServices->SetVariable(name, guid, attributes, size, data); size 0
// deletes the variable. The UEFI status.
uint64_t set_variable(const uint16_t *name, const Guid &guid, uint32_t attributes, uint64_t size,
                      const void *data);

// One entry of the firmware's memory map.
struct Memory_descriptor {
  uint32_t type;           // EFI_MEMORY_TYPE
  uint64_t physical_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};
// Calls visit for each entry of the current memory map; false if the map
// cannot be had (no boot services).
bool for_each_memory_descriptor(void (*visit)(const Memory_descriptor &, void *ctx), void *ctx);

// The UEFI memory types the loader names.
constexpr uint32_t loader_code = 1;           // EfiLoaderCode
constexpr uint32_t loader_data = 2;           // EfiLoaderData
constexpr uint32_t conventional_memory = 7;   // EfiConventionalMemory

// BootServices->AllocatePages(AllocateAddress, memory_type, pages, &address):
// claims the pages [address, address + pages * 4 KiB) from the firmware as
// memory_type. False when the firmware refuses (a page is not free, or the
// arguments are bad) or offers no boot services.
bool allocate_pages(uint64_t address, uint64_t pages, uint32_t memory_type);

// ---- the TPM, through the firmware's TCG2 protocol (formats/tcg2.h) ----
// LocateProtocol of the TCG2 protocol, then its GetCapability into cap
// (tcg2::cap_size bytes; the seam sets the Size field). False when there
// are no boot services, no such protocol, or GetCapability fails.
bool tcg2_capability(uint8_t *cap);
// HashLogExtendEvent(flags 0, data, size, event): event is an
// EFI_TCG2_EVENT record. The UEFI status, 0 for success.
uint64_t tcg2_hash_log_extend_event(uint64_t data, uint64_t size, const uint8_t *event);
// GetEventLog in the crypto-agile format: the UEFI status, the address of
// the log's first byte and of its last record (0 if it is empty), and
// whether the firmware had to drop events.
uint64_t tcg2_get_event_log(uint64_t *location, uint64_t *last_entry, bool *truncated);

} // namespace fw
} // namespace port
