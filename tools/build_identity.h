// What the tools print for --version: the build identity of this tree, as
// the loader built from it prints it in its banner ("Build: #N DATE, gcc
// VERSION"), so that a tool and a loader stub can be matched up.
#pragma once

#include <string>

#include <build_id.h>   // generated in the build tree (cmake/build_id.cmake)

namespace qvtool {

inline std::string version_text(const char *tool) {
  return std::string(tool) + " (qvboot) build #" QV_BUILD_NUMBER " " QV_BUILD_DATE ", gcc " __VERSION__;
}

} // namespace qvtool
