// Checks before the board: what qvimage build can know of a system that the
// loader would refuse only on the board. Errors where the loader would
// certainly stop, warnings where it might (RAM a device tree or the
// firmware gives, a program the loader can move).
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "boards/s32g.h"
#include "manifest.h"

namespace qvimage {

struct Findings {
  std::vector<std::string> errors, warnings;
};

// The platform a stub names, or nothing for a stub without the marker.
// bimg::Input_error for a stub that names more than one.
std::optional<std::string> stub_platform(const std::vector<uint8_t> &stub);

// The platform of an image when nothing names one (neither the options,
// the manifest nor the stub).
constexpr const char *default_platform = boards::s32g::name;

// The platform to build for: the one given (--platform or the manifest), else
// the stub's, else default_platform with a warning. An error if given and stub's differ.
std::string settle_platform(const std::optional<std::string> &given, const std::optional<std::string> &of_stub,
                            const std::string &stub_path, Findings *f);

// Kernel, root pagers and root tasks: AArch64 ELF files whose loadable
// segments lie in RAM and not over each other; a kernel whose info page
// the loader finds.
void check_programs(const std::string &platform, const std::string &loader_cmdline,
                    const std::vector<Module_input> &modules, Findings *f);

// The number of modules against the loader's module information block
// (formats/boot_limits.h): an error where every boot stops, a warning
// where the entries the loader adds of its own, by what the firmware
// gives, would make it stop.
void check_module_entries(size_t modules, Findings *f);

// The loader command line's options for boards nobody watches, read as
// the loader reads them: warnings for an "-onfail=" value it ignores and
// a "-tries=" it does not count with (no usable "-slot=", a bad number).
void check_unattended_options(const std::string &loader_cmdline, Findings *f);

} // namespace qvimage
