// The try count of a boot slot ("-tries=N -slot=NAME" on the loader command
// line): a non-volatile UEFI variable of qvboot's own vendor GUID, named
// after the slot, holding the number of boots of that slot that did not
// report success. The loader reads it and counts one more before each boot;
// the booted system marks success by deleting the variable (or writing 0).
// Shared by the loader, the simulated firmware, qvsim's report and the
// test scripts (which spell the same values). Little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/le.h"

namespace tries {

// c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47, in the UEFI in-memory byte order.
constexpr uint8_t vendor_guid[16] = {0x1c, 0x0e, 0xe3, 0xc2, 0xa9, 0x1b, 0xd0, 0x47,
                                     0xbc, 0xb2, 0x73, 0x5c, 0x56, 0xac, 0x2b, 0x47};
constexpr char vendor_guid_text[] = "c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47";

// The variable's name: the prefix, then the slot name.
constexpr char name_prefix[] = "QvbootTries-";
constexpr unsigned name_prefix_size = sizeof(name_prefix) - 1;
// A slot name: 1 to 32 characters of [A-Za-z0-9._-].
constexpr unsigned max_slot_name = 32;
inline bool slot_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
      c == '-';
}

// The value: the count as a 32-bit little-endian number.
constexpr unsigned value_size = 4;
inline uint32_t read_count(const uint8_t *value) { return fmt::rd32(value); }
inline void write_count(uint8_t *value, uint32_t count) { fmt::wr32(value, count); }

// EFI_VARIABLE_NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS: kept
// across resets, and visible to the booted system (efivarfs).
constexpr uint32_t attributes = 0x7;

}   // namespace tries
