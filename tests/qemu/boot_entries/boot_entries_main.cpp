// A small EFI application for the QEMU cases of two slots on one ESP:
// writes the firmware's boot entries Boot000A (slot A,
// \EFI\qvboot\slot-a.efi) and Boot000B (slot B, \EFI\qvboot\slot-b.efi) on
// the device it was started from, and BootOrder = 000A, 000B, then shuts
// the machine down, so that the next boot of the same variable store
// starts from slot A. gnu-efi only; nothing of the loader.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

namespace {

constexpr UINT32 load_option_active = 1;
constexpr UINT32 variable_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// gnu-efi's strings are UCS-2 arrays of its own type.
CHAR16 *w(const char16_t *s) { return reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(s)); }

struct Slot {
  const char16_t *variable, *description, *path;
};
const Slot slots[] = {
    {u"Boot000A", u"qvboot slot A", u"\\EFI\\qvboot\\slot-a.efi"},
    {u"Boot000B", u"qvboot slot B", u"\\EFI\\qvboot\\slot-b.efi"},
};

// An EFI_LOAD_OPTION: Attributes, FilePathListLength, Description, FilePathList.
UINT8 option[1024];

bool write_entry(EFI_HANDLE device, const Slot &s) {
  EFI_DEVICE_PATH *dp = FileDevicePath(device, w(s.path));
  if (!dp) return false;
  const UINTN dp_size = DevicePathSize(dp);
  const UINTN desc_size = (StrLen(w(s.description)) + 1) * sizeof(CHAR16);
  const UINTN size = 4 + 2 + desc_size + dp_size;
  if (size > sizeof option) return false;
  UINT8 *p = option;
  for (unsigned i = 0; i < 4; ++i) *p++ = UINT8(load_option_active >> (8 * i));
  *p++ = UINT8(dp_size);
  *p++ = UINT8(dp_size >> 8);
  CopyMem(p, w(s.description), desc_size);
  p += desc_size;
  CopyMem(p, dp, dp_size);
  EFI_STATUS st = uefi_call_wrapper(RT->SetVariable, 5, w(s.variable), &EfiGlobalVariable,
                                    variable_attributes, size, option);
  Print(w(u"boot-entries: %s -> %s: %r\n"), w(s.variable), w(s.path), st);
  return !EFI_ERROR(st);
}

}   // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  InitializeLib(image, system_table);
  EFI_LOADED_IMAGE *loaded = nullptr;
  EFI_STATUS st = uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol,
                                    reinterpret_cast<void **>(&loaded));
  bool ok = !EFI_ERROR(st) && loaded;
  for (const Slot &s : slots) ok = ok && write_entry(loaded->DeviceHandle, s);
  UINT16 order[2] = {0x000A, 0x000B};
  if (ok) {
    st = uefi_call_wrapper(RT->SetVariable, 5, w(u"BootOrder"), &EfiGlobalVariable, variable_attributes,
                           sizeof order, order);
    Print(w(u"boot-entries: BootOrder 000A,000B: %r\n"), st);
    ok = !EFI_ERROR(st);
  }
  Print(w(ok ? u"boot-entries: written\n" : u"boot-entries: FAILED\n"));
  uefi_call_wrapper(RT->ResetSystem, 4, EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_ABORTED;
}
