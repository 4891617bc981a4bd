// The loader stub names the platform it was built for, so that qvimage can
// refuse a stub of the other platform and take the platform from the stub:
// the marker text directly followed by the platform name and a NUL, once in
// the stub's data.
#pragma once

#define QV_STUB_PLATFORM_MARKER "<< qvboot stub for platform >> "

namespace stubid {
constexpr char platform_marker[] = QV_STUB_PLATFORM_MARKER;
} // namespace stubid
