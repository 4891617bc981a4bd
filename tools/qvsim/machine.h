// The simulated machine qvsim boots on: what each platform's backend
// supplies, and the set-up common to all of them. Hosted code.
#pragma once

#include <stdint.h>

#include <optional>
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
  // The direct entry as an earlier boot stage starts the image: at this
  // offset from the load address (the file's first byte, which branches to
  // the loader's direct entry); unset when the image is not started so.
  std::optional<uint64_t> direct_entry_rva;
  bool placeholder = false;   // built on a placeholder stub (no loader code)
  std::vector<uint8_t> bytes; // what was placed, as loaded (before the run)
};

// True if the loaded image is built on a placeholder stub (one that says
// it holds no loader code, stubid::placeholder_marker, in its own part: the
// bytes before own_end, the end of the section with its image-info record):
// the only images that the loader built for the host runs by default.
bool is_placeholder_stub(const std::vector<uint8_t> &loaded, uint64_t own_end);

// Places a PE image (as firmware loads it) or a raw payload behind a
// minimal loader image at o.load_addr. With --dtb an image on a real stub
// is placed as an earlier boot stage does it instead: the file as it is,
// at the start of RAM's 2 MiB boundary plus its arm64 header's text offset
// unless --load-addr says otherwise. Throws bimg::Input_error on bad
// input, its message naming the image as the command line did.
Placed_image place_image(const Options &o, const std::vector<uint8_t> &file);

// The direct entry's device tree copied to at. Throws bimg::Input_error
// when it does not fit into RAM there or overlaps the image.
void place_tree(uint64_t at, const Placed_image &img, const std::vector<uint8_t> &tree);

// RAM banks, devices, firmware, CPU. Throws bimg::Input_error naming the
// option at fault.
void set_up_machine(const Options &o);
// The firmware of o.firmware: configuration table, keys, memory map, and
// the firmware's device tree (tree_file if not empty). Throws
// bimg::Input_error if the tree does not fit.
void set_up_firmware(const Options &o, const Placed_image &img, const std::vector<uint8_t> &tree_file);
// The injected faults of --fault, in the firmware model and the devices
// (after set_up_firmware).
void inject_faults(const Options &o);
// Supplied by the platform's backend: a fault of its device models
// ("uart-never-ready", "reset-ignored").
void inject_device_fault(const std::string &name);

} // namespace qvsim
