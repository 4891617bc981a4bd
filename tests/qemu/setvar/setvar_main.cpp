// A test application that writes UEFI variables, for the QEMU tests that
// need a variable store in a given state (Secure Boot databases appended
// to, boot entries): it reads the requests from \setvar.req on its own
// volume, calls SetVariable for each in order, prints one line per
// request ("setvar: NAME: STATUS"), then "setvar: done" and shuts the
// machine down. Signed with a key in db it runs under Secure Boot, where
// the firmware's shell does not.
//
// \setvar.req (tests/qemu/setvar_request.py writes it), little-endian:
//   "QVSETVAR", u32 count, u32 0; then count requests, each 8-byte aligned:
//   u32 attributes, 16-byte vendor GUID (the firmware's byte order),
//   u32 name length in UTF-16 units with its NUL, u32 data size,
//   the name (UTF-16), the data.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

#include "formats/le.h"
#include "port/entry.h"
#include "port/port.h"

namespace {

constexpr UINTN page = 4096;

// gnu-efi takes UTF-16 as CHAR16, C++ writes it as char16_t.
const CHAR16 *u16(const char16_t *s) { return reinterpret_cast<const CHAR16 *>(s); }

void say(const CHAR16 *name, EFI_STATUS st) { Print(u16(u"setvar: %s: %r\n"), name, st); }

void shut_down() {
  Print(u16(u"setvar: done\n"));
  uefi_call_wrapper(RT->ResetSystem, 4, EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

// The request file in pages of its own; its size in *size.
uint8_t *read_requests(EFI_HANDLE image, UINTN *size) {
  EFI_LOADED_IMAGE *li = nullptr;
  EFI_STATUS st = uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, (void **)&li);
  if (EFI_ERROR(st)) {
    say(u16(u"no loaded image protocol"), st);
    return nullptr;
  }
  EFI_FILE_HANDLE root = LibOpenRoot(li->DeviceHandle), file = nullptr;
  if (!root) {
    say(u16(u"cannot open its volume"), EFI_NOT_FOUND);
    return nullptr;
  }
  st = uefi_call_wrapper(root->Open, 5, root, &file, const_cast<CHAR16 *>(u16(u"\\setvar.req")), EFI_FILE_MODE_READ, 0ull);
  if (EFI_ERROR(st)) {
    say(u16(u"\\setvar.req"), st);
    return nullptr;
  }
  EFI_FILE_INFO *info = LibFileInfo(file);
  if (!info) {
    say(u16(u"no file information"), EFI_DEVICE_ERROR);
    return nullptr;
  }
  *size = info->FileSize;
  FreePool(info);
  EFI_PHYSICAL_ADDRESS at = 0;
  st = uefi_call_wrapper(BS->AllocatePages, 4, AllocateAnyPages, EfiLoaderData, (*size + page - 1) / page + 1, &at);
  UINTN n = *size;
  if (!EFI_ERROR(st))
    st = uefi_call_wrapper(file->Read, 3, file, &n, (void *)at);
  if (EFI_ERROR(st) || n != *size) {
    say(u16(u"reading \\setvar.req"), EFI_ERROR(st) ? st : EFI_END_OF_FILE);
    return nullptr;
  }
  return reinterpret_cast<uint8_t *>(at);
}

} // namespace

// The port layer's fatal path, never taken here.
void panic(const char *, ...) { port::spin_forever("panic"); }

unsigned long efi_main(void *image_handle, void *system_table) {
  InitializeLib(static_cast<EFI_HANDLE>(image_handle), static_cast<EFI_SYSTEM_TABLE *>(system_table));
  UINTN size = 0;
  const uint8_t *req = read_requests(static_cast<EFI_HANDLE>(image_handle), &size);
  const uint8_t magic[8] = {'Q', 'V', 'S', 'E', 'T', 'V', 'A', 'R'};
  bool ok = req && size >= 16;
  for (unsigned i = 0; ok && i < 8; ++i)
    ok = req[i] == magic[i];
  if (!ok) {
    if (req)
      say(u16(u"\\setvar.req is no request file"), EFI_INVALID_PARAMETER);
    shut_down();
    return EFI_INVALID_PARAMETER;
  }
  const uint32_t count = fmt::rd32(req + 8);
  UINTN at = 16;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 28 > size) {
      say(u16(u"a request"), EFI_END_OF_FILE);
      break;
    }
    const uint32_t attrs = fmt::rd32(req + at), name_units = fmt::rd32(req + at + 20),
                   data_size = fmt::rd32(req + at + 24);
    const UINTN name_at = at + 28, data_at = name_at + 2ull * name_units;
    if (name_units == 0 || data_at + data_size > size) {
      say(u16(u"a request"), EFI_END_OF_FILE);
      break;
    }
    EFI_GUID guid;
    CopyMem(&guid, const_cast<uint8_t *>(req + at + 4), sizeof guid);
    const CHAR16 *name = reinterpret_cast<const CHAR16 *>(req + name_at);
    // The firmware takes the data only from writable memory on a 16-byte
    // boundary: pages of their own.
    EFI_PHYSICAL_ADDRESS buf = 0;
    EFI_STATUS st =
        uefi_call_wrapper(BS->AllocatePages, 4, AllocateAnyPages, EfiLoaderData, data_size / page + 1, &buf);
    if (!EFI_ERROR(st)) {
      CopyMem((void *)buf, const_cast<uint8_t *>(req + data_at), data_size);
      st = uefi_call_wrapper(RT->SetVariable, 5, const_cast<CHAR16 *>(name), &guid, attrs, UINTN(data_size),
                             (void *)buf);
    }
    say(name, st);
    at = (data_at + data_size + 7) & ~UINTN(7);
  }
  shut_down();
  return EFI_SUCCESS;
}
