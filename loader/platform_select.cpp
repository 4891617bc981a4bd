// Choosing the platform the loader runs on.
#include "loader/globals.h"
#include "loader/platform.h"

namespace {
// A list installed by a host test or the simulator instead of the build's own.
Platform_list installed_list;
bool list_installed = false;
} // namespace

void set_platform_list(const Platform_list *list) {
  list_installed = list != nullptr;
  if (list) installed_list = *list;
}

void select_platform() {
  Platform_list list = list_installed ? installed_list : platform_list();
  for (Platform *const *p = list.begin; p != list.end; ++p) {
    if (!*p) continue;
    if ((*p)->matches_machine()) {
      plat = *p;
      plat->bring_up();
      return;
    }
  }
}
