// The loader stub of a platform when neither the command line nor the
// manifest names one: the stub installed with the tool
// (PREFIX/share/qvboot/stubs/PLATFORM/qvboot.efi beside PREFIX/bin), else,
// for a tool in a checkout's build tree, the stub of that checkout's
// target tree of the platform (build/PLATFORM/qvboot.efi).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvimage {

struct Stub_search {
  std::optional<std::string> stub;        // the first one that exists
  std::vector<std::string> looked_in;     // the folders searched, in order
};

// Searches from the directory tool_dir (with a trailing '/'), the tool's own.
Stub_search find_stub(const std::string &platform, const std::string &tool_dir);

} // namespace qvimage
