// The loader stub names the platform it was built for, so that qvimage can
// refuse a stub of the other platform and take the platform from the stub:
// the marker text directly followed by the platform name and a NUL, once in
// the stub's data.
//
// A placeholder stub (the tests' and the example's, which carry no loader
// code) says so with a marker of its own: only an image built on one runs
// the loader built for the host in qvsim by default; every other image runs
// its own AArch64 code.
#pragma once

#include <stddef.h>

namespace stubid {
constexpr char platform_marker[] = "<< qvboot stub for platform >> ";
constexpr char placeholder_marker[] = "<< qvboot placeholder stub: no loader code >>";
constexpr unsigned placeholder_marker_size = sizeof placeholder_marker - 1;   // the NUL is not part of it

// A stub's identity text: the marker, the platform's name, a NUL.
template <size_t N>
struct Identity {
  char text[sizeof platform_marker - 1 + N];
};
template <size_t N>
constexpr Identity<N> identity(const char (&name)[N]) {
  Identity<N> id{};
  for (size_t i = 0; i + 1 < sizeof platform_marker; ++i) id.text[i] = platform_marker[i];
  for (size_t i = 0; i < N; ++i) id.text[sizeof platform_marker - 1 + i] = name[i];
  return id;
}
} // namespace stubid
