// Build settings of the S32G configuration.
#include "formats/stub_identity.h"
#include "loader/platform.h"

namespace config {
const uint64_t ram_base = 0x80200000;
const uint64_t default_modaddr = 0x81300000;   // ram_base + 0x01100000
const char platform_name[] = "s32g";
__attribute__((used)) const char stub_identity[] = QV_STUB_PLATFORM_MARKER "s32g";
} // namespace config
