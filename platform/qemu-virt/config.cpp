// Build settings of the qemu-virt configuration, from the board's
// description.
#include "boards/qemu_virt.h"
#include "formats/stub_identity.h"
#include "loader/platform.h"

namespace config {
const uint64_t ram_base = boards::qemu_virt::loader_ram_base;
const uint64_t default_modaddr = boards::qemu_virt::default_modaddr;
const char *const platform_name = boards::qemu_virt::name;
__attribute__((used)) const auto stub_identity = stubid::identity(boards::qemu_virt::name);
} // namespace config
