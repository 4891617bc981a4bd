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

#include <stddef.h>

namespace stubid {
constexpr char platform_marker[] = "<< qvboot stub for platform >> ";
// The forms of compressed modules the stub decodes: the marker directly
// followed by their names (formats/boot_image.h, compression_name),
// separated by blanks, and a NUL. A stub without it decodes none.
constexpr char decodes_marker[] = "<< qvboot stub decodes >> ";
constexpr char placeholder_marker[] = "<< qvboot placeholder stub: no loader code >>";
constexpr unsigned placeholder_marker_size = sizeof placeholder_marker - 1;   // the NUL is not part of it

// A marker directly followed by a text and its NUL.
template <size_t M, size_t N>
struct Marked {
  char text[M - 1 + N];
};
template <size_t M, size_t N>
constexpr Marked<M, N> marked(const char (&marker)[M], const char (&text)[N]) {
  Marked<M, N> id{};
  for (size_t i = 0; i + 1 < M; ++i) id.text[i] = marker[i];
  for (size_t i = 0; i < N; ++i) id.text[M - 1 + i] = text[i];
  return id;
}
// A stub's identity text: the marker, the platform's name, a NUL.
template <size_t N>
constexpr Marked<sizeof platform_marker, N> identity(const char (&name)[N]) {
  return marked(platform_marker, name);
}
// The forms it decodes: the marker, their names, a NUL.
template <size_t N>
constexpr Marked<sizeof decodes_marker, N> decodes(const char (&names)[N]) {
  return marked(decodes_marker, names);
}
} // namespace stubid
