// What the simulated firmware looks like: memory maps and configuration
// tables measured from the firmwares the loader meets in QEMU's virt
// machine, kept as data so that every engine of the simulated machine
// builds the same firmware from them. Hosted code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "port/firmware.h"
#include "port/host/sim.h"

namespace sim {

// Where a range of a profile is measured from: the firmware keeps some of
// its memory at a fixed distance above the start of RAM, some just below
// the top of RAM (wherever that is), and its MMIO at fixed addresses.
enum class Anchor { Ram_base, Ram_top, Absolute };

struct Firmware_range {
  uint32_t type;        // EFI_MEMORY_TYPE
  Anchor anchor;
  int64_t offset;       // from the anchor (negative below the top of RAM)
  uint64_t pages;       // 4 KiB pages
  uint64_t attribute;
};

struct Firmware_profile {
  const char *name;                    // "aavmf", "uboot", "none"
  std::vector<Firmware_range> ranges;  // what the firmware keeps, the loaded image left out
  bool acpi;                           // publishes the ACPI 2.0 root pointer
  bool device_tree;                    // installs a device tree in the configuration table
  uint64_t tree_offset;                // where that tree lies, from the start of RAM
};

// The profile of that name, or null.
const Firmware_profile *find_firmware_profile(const std::string &name);
// "aavmf, uboot, none": for help texts and errors.
std::string firmware_profile_names();

// The firmware's memory map over the banks: every bank conventional
// memory, the profile's ranges (clipped to RAM, MMIO where it is), then the
// loaded image, [image_begin, code_end) as loader code and [code_end,
// image_end) as loader data. Sorted by address; page-aligned bounds.
std::vector<port::fw::Memory_descriptor> profile_memory_map(const Firmware_profile &profile,
                                                            const std::vector<Bank> &banks,
                                                            uint64_t image_begin, uint64_t code_end,
                                                            uint64_t image_end);

// The tree such a firmware passes on for the machine: the root with two
// address and size cells, one memory node per bank, one CPU started by
// PSCI, and a PSCI node under "/firmware" found by its compatible (as
// vendor trees have it).
std::vector<uint8_t> firmware_tree(const std::vector<Bank> &banks);

// Copies the tree into simulated RAM at pa and enters it in the
// configuration table. Throws bimg::Input_error if it does not fit into one
// bank there.
void install_firmware_tree(uint64_t pa, const std::vector<uint8_t> &tree);

} // namespace sim
