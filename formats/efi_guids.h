// The published UEFI GUIDs of the configuration tables the loader looks
// up, in the UEFI in-memory byte order: one definition for both sides of
// the firmware seam (port/target/, port/host/) and the simulated machines.
#pragma once

#include <stdint.h>

namespace efi {

struct Guid { uint8_t bytes[16]; };

// The ACPI root pointer: ACPI 2.0 and later, then ACPI 1.0.
constexpr Guid acpi_20_guid = {{0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,   // 8868e871-e4f1-11d3-
                                0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};  // bc22-0080c73c8881
constexpr Guid acpi_10_guid = {{0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,   // eb9d2d30-2d88-11d3-
                                0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};  // 9a16-0090273fc14d
// A flattened device tree the firmware passes on (its table pointer is
// the tree's physical address).
constexpr Guid dtb_guid = {{0xd5, 0x21, 0xb6, 0xb1, 0x9c, 0xf1, 0xa5, 0x41,   // b1b621d5-f19c-41a5-
                            0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};  // 830b-d9152c69aae0

} // namespace efi
