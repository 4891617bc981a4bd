// The loader stub names the platform it was built for, so that qvimage can
// refuse a stub of the other platform and take the platform from the stub:
// the marker text directly followed by the platform name and a NUL, once in
// the stub's data. It also names the forms of compressed modules it
// decodes, so that qvimage refuses to compress for a stub that cannot.
//
// A placeholder stub (the tests' and the example's, which carry no loader
// code) says so with a marker of its own: only an image built on one runs
// the loader built for the host in qvsim by default; every other image runs
// its own AArch64 code.
#pragma once

#define QV_STUB_PLATFORM_MARKER "<< qvboot stub for platform >> "
// The forms of compressed modules the stub decodes: the marker directly
// followed by their names (formats/boot_image.h, compression_name),
// separated by blanks, and a NUL. A stub without it decodes none.
#define QV_STUB_DECODES_MARKER "<< qvboot stub decodes >> "

namespace stubid {
constexpr char platform_marker[] = QV_STUB_PLATFORM_MARKER;
constexpr char decodes_marker[] = QV_STUB_DECODES_MARKER;
constexpr char placeholder_marker[] = "<< qvboot placeholder stub: no loader code >>";
constexpr unsigned placeholder_marker_size = sizeof placeholder_marker - 1;   // the NUL is not part of it
} // namespace stubid
