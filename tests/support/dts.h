// Device-tree fixtures from source text: tests keep the .dts beside the
// case that uses it and compile it here with dtc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Compiles device-tree source with dtc into a blob. A source that dtc
// refuses fails the calling test (the blob is then empty). dtc writes
// versions 1, 2, 3, 16 and 17 (before 16 with full paths as node names).
std::vector<uint8_t> compile_dts(const std::string &source, unsigned version = 17);

// The blob's header fields (big-endian, at their fixed offsets).
uint32_t fdt_header_field(const std::vector<uint8_t> &blob, unsigned offset);
void set_fdt_header_field(std::vector<uint8_t> &blob, unsigned offset, uint32_t value);

} // namespace testsupport
