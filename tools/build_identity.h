// What the tools print for --version: the build identity of this tree, as
// the loader built from it prints it in its banner ("Build: #N DATE, gcc
// VERSION"), so that a tool and a loader stub can be matched up.
#pragma once

#include <string>

#ifndef QV_BUILD_NUMBER
#define QV_BUILD_NUMBER "0"
#endif
#ifndef QV_BUILD_DATE
#define QV_BUILD_DATE __DATE__ " " __TIME__
#endif

namespace qvtool {

inline std::string version_text(const char *tool) {
  return std::string(tool) + " (qvboot) build #" QV_BUILD_NUMBER " " QV_BUILD_DATE ", gcc " __VERSION__;
}

} // namespace qvtool
