// The TPM seam on the target: the firmware's TCG2 protocol. gnu-efi has no
// definition of it; the records it passes are in formats/tcg2.h, its
// function table is here.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

#include "formats/tcg2.h"
#include "port/firmware.h"

namespace port {
namespace fw {
namespace {

struct Tcg2_protocol;
typedef EFI_STATUS(EFIAPI *Get_capability)(Tcg2_protocol *self, uint8_t *capability);
typedef EFI_STATUS(EFIAPI *Get_event_log)(Tcg2_protocol *self, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                          EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
typedef EFI_STATUS(EFIAPI *Hash_log_extend_event)(Tcg2_protocol *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                  UINT64 size, const uint8_t *event);

// The protocol's functions in table order; the last four are not used.
struct Tcg2_protocol {
  Get_capability get_capability;
  Get_event_log get_event_log;
  Hash_log_extend_event hash_log_extend_event;
  void *submit_command, *get_active_pcr_banks, *set_active_pcr_banks, *get_result_of_set_active_pcr_banks;
};

Tcg2_protocol *locate() {
  if (!BS || !BS->LocateProtocol) return nullptr;
  EFI_GUID guid;
  uint8_t *g = reinterpret_cast<uint8_t *>(&guid);
  for (unsigned i = 0; i < sizeof guid; ++i) g[i] = tcg2::protocol_guid[i];
  void *iface = nullptr;
  if (EFI_ERROR(uefi_call_wrapper(BS->LocateProtocol, 3, &guid, nullptr, &iface))) return nullptr;
  return static_cast<Tcg2_protocol *>(iface);
}

} // namespace

bool tcg2_capability(uint8_t *cap) {
  Tcg2_protocol *p = locate();
  if (!p) return false;
  for (unsigned i = 0; i < tcg2::cap_size; ++i) cap[i] = 0;
  cap[tcg2::cap_off_size] = tcg2::cap_size;
  return !EFI_ERROR(uefi_call_wrapper(p->get_capability, 2, p, cap));
}

uint64_t tcg2_hash_log_extend_event(uint64_t data, uint64_t size, const uint8_t *event) {
  Tcg2_protocol *p = locate();
  if (!p) return EFI_NOT_FOUND;
  return uefi_call_wrapper(p->hash_log_extend_event, 5, p, 0, data, size, event);
}

uint64_t tcg2_get_event_log(uint64_t *location, uint64_t *last_entry, bool *truncated) {
  Tcg2_protocol *p = locate();
  if (!p) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS loc = 0, last = 0;
  BOOLEAN trunc = FALSE;
  EFI_STATUS st = uefi_call_wrapper(p->get_event_log, 5, p, tcg2::log_format_tcg_2, &loc, &last, &trunc);
  *location = loc;
  *last_entry = last;
  *truncated = trunc != FALSE;
  return st;
}

} // namespace fw
} // namespace port
