// The firmware seam on the target: gnu-efi and the real system table.
// gnu-efi's headers declare C functions without C linkage of their own.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

#include "port/firmware.h"

namespace port {
namespace fw {

static EFI_SYSTEM_TABLE *table_of(void *system_table) {
  return static_cast<EFI_SYSTEM_TABLE *>(system_table);
}

static EFI_GUID efi_guid_of(const Guid &guid) {
  EFI_GUID g;
  uint8_t *dst = reinterpret_cast<uint8_t *>(&g);
  for (unsigned i = 0; i < sizeof(g); ++i)
    dst[i] = guid.bytes[i];
  return g;
}

void initialize_lib(void *image_handle, void *system_table) {
  InitializeLib(static_cast<EFI_HANDLE>(image_handle), table_of(system_table));
}

void print(const char *ascii) {
  // Widened in pieces and passed as an argument, never as the format, so
  // a '%' in the text is printed as it is.
  static const CHAR16 as_text[] = {'%', 's', 0};
  CHAR16 buf[64];
  while (*ascii) {
    unsigned n = 0;
    while (*ascii && n < sizeof(buf) / sizeof(buf[0]) - 1)
      buf[n++] = static_cast<unsigned char>(*ascii++);
    buf[n] = 0;
    Print(as_text, buf);
  }
}

void output_string(void *system_table, const uint16_t *text) {
  SIMPLE_TEXT_OUTPUT_INTERFACE *out = table_of(system_table)->ConOut;
  out->OutputString(out, reinterpret_cast<CHAR16 *>(const_cast<uint16_t *>(text)));
}

bool read_key(void *system_table, uint16_t *scan_code, uint16_t *unicode_char) {
  SIMPLE_INPUT_INTERFACE *in = table_of(system_table)->ConIn;
  EFI_INPUT_KEY key;
  if (EFI_ERROR(in->ReadKeyStroke(in, &key)))
    return false;
  *scan_code = key.ScanCode;
  *unicode_char = key.UnicodeChar;
  return true;
}

bool get_configuration_table(const Guid &guid, void **table) {
  EFI_GUID g = efi_guid_of(guid);
  return !EFI_ERROR(LibGetSystemConfigurationTable(&g, table));
}

bool reset_system() {
  if (!RT || !RT->ResetSystem)
    return false;
  RT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return false;
}

void exit_image(void *image_handle, uint64_t status, const char *exit_data) {
  if (!BS || !BS->Exit)
    return;
  UINTN n = 0;
  while (exit_data && exit_data[n])
    ++n;
  CHAR16 *data = nullptr;
  UINTN size = 0;
  if (BS->AllocatePool &&
      !EFI_ERROR(uefi_call_wrapper(BS->AllocatePool, 3, EfiLoaderData, (n + 1) * sizeof(CHAR16),
                                   reinterpret_cast<void **>(&data))) &&
      data) {
    for (UINTN i = 0; i < n; ++i)
      data[i] = static_cast<unsigned char>(exit_data[i]);
    data[n] = 0;
    size = (n + 1) * sizeof(CHAR16);
  } else {
    data = nullptr;
  }
  uefi_call_wrapper(BS->Exit, 4, static_cast<EFI_HANDLE>(image_handle), static_cast<EFI_STATUS>(status), size,
                    data);
}

uint64_t get_variable(const uint16_t *name, const Guid &guid, uint32_t *attributes, uint64_t *size, void *data) {
  if (!RT || !RT->GetVariable)
    return status_unsupported;
  EFI_GUID g = efi_guid_of(guid);
  UINT32 attr = 0;
  UINTN n = *size;
  EFI_STATUS st = uefi_call_wrapper(RT->GetVariable, 5, reinterpret_cast<CHAR16 *>(const_cast<uint16_t *>(name)),
                                    &g, &attr, &n, data);
  *size = n;
  if (attributes)
    *attributes = attr;
  return st;
}

uint64_t set_variable(const uint16_t *name, const Guid &guid, uint32_t attributes, uint64_t size,
                      const void *data) {
  if (!RT || !RT->SetVariable)
    return status_unsupported;
  EFI_GUID g = efi_guid_of(guid);
  return uefi_call_wrapper(RT->SetVariable, 5, reinterpret_cast<CHAR16 *>(const_cast<uint16_t *>(name)), &g,
                           attributes, size, const_cast<void *>(data));
}

// The memory map goes into a static buffer (there is no heap): first the
// size the firmware reports, then the map itself with room for a few more
// descriptors, since the query itself may split a region.
static constexpr unsigned map_slack_descriptors = 8;
alignas(8) static uint8_t memory_map_buffer[24 * 1024];

bool for_each_memory_descriptor(void (*visit)(const Memory_descriptor &, void *ctx), void *ctx) {
  if (!BS || !BS->GetMemoryMap)
    return false;
  UINTN size = 0, key = 0, desc_size = 0;
  UINT32 desc_version = 0;
  EFI_STATUS st = BS->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_version);
  if (st != EFI_BUFFER_TOO_SMALL || desc_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    return false;
  size += map_slack_descriptors * desc_size;
  if (size > sizeof(memory_map_buffer))
    return false;
  st = BS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(memory_map_buffer),
                        &key, &desc_size, &desc_version);
  if (EFI_ERROR(st))
    return false;
  for (UINTN off = 0; off + desc_size <= size; off += desc_size) {
    const EFI_MEMORY_DESCRIPTOR *d =
        reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(memory_map_buffer + off);
    Memory_descriptor m;
    m.type = d->Type;
    m.physical_start = d->PhysicalStart;
    m.number_of_pages = d->NumberOfPages;
    m.attribute = d->Attribute;
    visit(m, ctx);
  }
  return true;
}

bool allocate_pages(uint64_t address, uint64_t pages, uint32_t memory_type) {
  if (!BS || !BS->AllocatePages)
    return false;
  EFI_PHYSICAL_ADDRESS a = address;
  EFI_STATUS st = uefi_call_wrapper(BS->AllocatePages, 4, AllocateAddress,
                                    static_cast<EFI_MEMORY_TYPE>(memory_type), pages, &a);
  return !EFI_ERROR(st) && a == address;
}

} // namespace fw
} // namespace port
