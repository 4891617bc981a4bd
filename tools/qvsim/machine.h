// The simulated machine qvsim boots on: what each platform's backend
// supplies, and the set-up common to all of them. Hosted code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/qvsim/sim_options.h"

namespace qvsim {

// ---- supplied by the platform's backend (machine_<platform>.cpp) ----
extern const Machine_defaults machine;
// Maps the platform's devices on the simulated bus.
void install_devices();
// Whether the platform's firmware offers ResetSystem.
bool firmware_has_runtime_reset();

// ---- common set-up ----
// The identification registers by name ("MIDR_EL1", ...); false for an
// unknown name.
bool set_sysreg_by_name(const std::string &name, uint64_t value);
// Names of the identification registers, for --help and errors.
std::string sysreg_names();

// The loader image as placed in simulated RAM.
struct Placed_image {
  uint64_t load = 0;          // ImageBase
  uint64_t size = 0;          // bytes loaded (SizeOfImage)
  uint64_t code_end = 0;      // end of the code (for the firmware memory map)
  uint64_t image_start = 0;   // first byte of code
  uint64_t data_end = 0;      // end of the loader's own data
  uint64_t info_record = 0;   // the image-info record
  uint32_t entry_rva = 0;     // the PE entry point (0 for a payload)
  std::vector<uint8_t> bytes; // what was placed, as loaded (before the run)
};

// True if the file is a PE32+ image for AArch64 built on a real loader
// stub (one that carries the direct entry's marker).
bool carries_aarch64_stub(const std::vector<uint8_t> &file);

// Places a PE image (as firmware loads it) or a raw payload behind a
// minimal loader image at o.load_addr. False with a message on bad input.
bool place_image(const Options &o, const std::vector<uint8_t> &file, Placed_image *out, std::string *error);

// RAM banks, devices, firmware, CPU. False with a message on bad input.
bool set_up_machine(const Options &o, std::string *error);
// The firmware of o.firmware: configuration table, keys, memory map, and
// the firmware's device tree (tree_file if not empty). False with a
// message if the tree does not fit.
bool set_up_firmware(const Options &o, const Placed_image &img, const std::vector<uint8_t> &tree_file,
                     std::string *error);
// The injected faults of --fault, in the firmware model and the devices
// (after set_up_firmware).
void inject_faults(const Options &o);
// Supplied by the platform's backend: a fault of its device models
// ("uart-never-ready", "reset-ignored").
void inject_device_fault(const std::string &name);

} // namespace qvsim
