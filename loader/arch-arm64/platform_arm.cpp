// The defaults every 64-bit ARM platform shares.
#include "loader/arch-arm64/platform_arm.h"

#include "formats/kernel_options.h"
#include "loader/globals.h"
#include "port/port.h"

// The loader reaches physical memory through the port's conversion, which
// is the identity on the target.
uint64_t Platform_arm::loader_to_phys(uint64_t addr) {
  return port::ptr_to_phys(reinterpret_cast<const void *>(uintptr_t(addr)));
}

uint64_t Platform_arm::phys_to_loader(uint64_t addr) {
  return uint64_t(reinterpret_cast<uintptr_t>(port::phys_to_ptr(addr)));
}

void Platform_arm::restart_machine() { port::spin_forever("no reset on this platform"); }

void Platform_arm::add_cpu_boot_region() {
  uint64_t start = cpu_boot::start();
  if (start == 0) return;
  uint64_t end = cpu_boot::end();
  // The area lies inside the loader's own ".bootstrap" region.
  regions->add(Region::start_size(loader_to_phys(start), end - start, ".cpu_boot", Region::Root, 0),
               Region_list::Overlap_permitted);
}

void Platform_arm::amend_kernel_options(Kernel_options *options) {
  write_fallback_release_address(options);
}

void write_fallback_release_address(Kernel_options *options) {
  uint8_t *field = kopt::bytes(options) + kopt::off_cpu_release_address;
  fmt::wr64(field, ~0ull);
  port::dmb_ish();
  fmt::wr64(field, cpu_boot::fallback_release_address());
}

// This loader carries no CPU start-up area.
namespace cpu_boot {
uint64_t start() { return 0; }
uint64_t end() { return 0; }
uint64_t fallback_release_address() { return 0; }
} // namespace cpu_boot
