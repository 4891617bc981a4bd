// The harness's reach into the loader's global state (harness_loader.cpp).
#pragma once

#include <string>

namespace fuzz {
// The fuzz console as the loader's console, empty region lists, no
// platform, no flags.
void fresh_loader_state();
// Pushes out what the loader's line buffer still holds.
void flush_loader_output();
const std::string &console_text();
} // namespace fuzz
