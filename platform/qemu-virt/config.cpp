// Build settings of the qemu-virt configuration: QEMU's RAM starts at
// 0x40000000; the module address keeps the S32G's distance from it.
#include "formats/stub_identity.h"
#include "loader/platform.h"

namespace config {
const uint64_t ram_base = 0x40000000;
const uint64_t default_modaddr = 0x41100000;   // ram_base + 0x01100000
const char platform_name[] = "qemu-virt";
__attribute__((used)) const char stub_identity[] = QV_STUB_PLATFORM_MARKER "qemu-virt";
} // namespace config
