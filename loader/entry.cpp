#include "port/entry.h"

#include "loader/arch-arm64/direct_caches.h"
#include "loader/boot_modules.h"
#include "loader/globals.h"
#include "drivers/efi_firmware.h"
#include "loader/platform.h"
#include "port/port.h"
#include "qvlibc/copy_engine.h"
#include "qvlibc/runtime.h"

namespace {

// Locating the boot image needs the platform's address conversion; without
// a platform startup only reports that and hangs, so it gets no command line.
void locate_image_and_start() {
  if (!plat) {
    startup(nullptr);
    return;
  }
  init_modules_infos();
  startup(loader_cmdline());
}

} // namespace

unsigned long efi_main(void *image_handle, void *system_table) {
  // The firmware runs with the MMU and caches on and memory Normal, where
  // misaligned accesses and DC ZVA are allowed: the pair engine from the
  // first copy on.
  qvlibc::select_copy_engine(qvlibc::Copy_engine::pair);
  direct_caches::set_entry(false);
  run_static_constructors();
  efi_init(image_handle, system_table);
  select_platform();
  locate_image_and_start();
  return 0;
}

void direct_main() {
  // The caches go on once the tree is attached (direct_caches.h).
  direct_caches::set_entry(true);
  run_static_constructors();
  select_platform();
  locate_image_and_start();
  port::spin_forever("startup returned");
}
