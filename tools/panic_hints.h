// Hints for people, for the loader's stops that the tools recognise.
//
// The loader's console says what stopped the boot and nothing more; the
// tools that read that console (qvsim's report and stderr, `qvimage run`'s
// trailer) add what a person needs next. lava/make-job carries the same
// table for the board farm's jobs (tests/unit/tool_conventions_test.cpp
// keeps the two equal).
#pragma once

#include <string>

namespace panic_hints {

struct Hint {
  const char *panic;   // the panic message, or the start of it
  const char *hint;
};

constexpr const char handoff[] = "What a kernel must contain: docs/kernel-handoff.md in qvboot's source tree.";
constexpr const char no_ram[] =
    "The loader found no RAM: give it with \"-mem=SIZE@BASE\" on the loader command line, or start it with a "
    "device tree (at the direct entry, or from a firmware that installs one or offers its memory map).";

// The panics of a kernel that lacks what the loader needs, and of a boot
// that has no RAM to describe.
constexpr Hint table[] = {
    {"cannot load kernels other than Orvane", handoff},
    {"could not find kernel info page, maybe your kernel is too old", handoff},
    {"No KIP found!", handoff},
    {"Cannot find node in kernel options page", handoff},
    {"Could not find kernel options page", handoff},
    {"Cannot boot kernel with incompatible options version: ", handoff},
    {"This platform needs a device tree, please provide one.", no_ram},
};

// The hint for a panic message as the console said it (one line, without
// its newline), or null.
inline const char *hint_for(const std::string &message) {
  for (const Hint &h : table)
    if (message.compare(0, std::string::traits_type::length(h.panic), h.panic) == 0) return h.hint;
  return nullptr;
}

} // namespace panic_hints
