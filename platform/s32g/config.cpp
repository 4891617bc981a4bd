// Build settings of the S32G configuration, from the board's description.
#include "boards/s32g.h"
#include "formats/stub_identity.h"
#include "loader/platform.h"

namespace config {
const uint64_t ram_base = boards::s32g::loader_ram_base;
const uint64_t default_modaddr = boards::s32g::default_modaddr;
const char *const platform_name = boards::s32g::name;
__attribute__((used)) const auto stub_identity = stubid::identity(boards::s32g::name);
} // namespace config
