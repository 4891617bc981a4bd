// A minimal loader stub for the host: a PE32+ file with a .text and a .data
// section, the image-info record at the start of .data, and room in the
// headers for the section qvimage adds. It carries no code, and says so
// (stubid::placeholder_marker): qvsim runs the host build of the loader
// against the image it describes.
#pragma once

#include <stdint.h>

#include <vector>

namespace qvexample {

std::vector<uint8_t> write_stub_pe();

} // namespace qvexample
