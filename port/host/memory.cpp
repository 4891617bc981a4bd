// Simulated RAM: banks mapped at pa + phys_offset, and the conversions
// between physical addresses and host pointers.

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port/host/core.h"
#include "port/host/model_support.h"
#include "port/host/sim.h"
#include "formats/format_error.h"

namespace sim {
namespace {
// A bank's host address is its physical address plus phys_offset, which keeps both conversions
// plain arithmetic. This list records what is really mapped; is_ram() consults it, while
// phys_to_ptr() does not.
std::vector<Bank> banks;
using bimg::hex;

[[noreturn]] void fail(const std::string &why) { throw bimg::Input_error(why); }
} // namespace

void unmap_all_ram() {
  for (const Bank &b : banks) munmap(reinterpret_cast<void *>(b.base + phys_offset), b.size);
  banks.clear();
}

void add_ram(uint64_t base, uint64_t size) {
  const uint64_t page = 4096;
  if (size == 0 || base % page || size % page)
    fail("RAM bank " + hex(base) + "+" + hex(size) + " is not page-aligned or empty");
  // Subtracting from the limit avoids a wrapping sum, and also keeps the sums in the overlap test
  // below in range.
  if (base >= phys_limit || size > phys_limit - base)
    fail("RAM bank " + hex(base) + "+" + hex(size) + " lies outside the simulated window");
  // Ranges are half-open, so banks may touch: one ending at 0x40001000 allows another starting
  // there.
  for (const Bank &b : banks)
    if (base < b.base + b.size && b.base < base + size)
      fail("RAM bank " + hex(base) + "+" + hex(size) + " overlaps the bank at " + hex(b.base));
  void *want = reinterpret_cast<void *>(base + phys_offset);
  // Without reservation, a large bank takes host memory only as its pages are touched.
  void *got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_FIXED_NOREPLACE | MAP_NORESERVE | MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (got == MAP_FAILED) fail(std::string("mmap of RAM bank failed: ") + std::strerror(errno));
  if (got != want) {   // kernels without MAP_FIXED_NOREPLACE treat it as a hint
    munmap(got, size);
    fail("mmap of RAM bank at " + hex(base) + " landed elsewhere");
  }
  // Entered only once mapped, so unmap_all_ram() never unmaps a range that failed.
  banks.push_back({base, size});
}

const std::vector<Bank> &ram_banks() { return banks; }

bool is_ram(uint64_t pa, uint64_t size) {
  // The range must fit into a single bank; one crossing two adjacent banks is refused. Comparing
  // sizes first keeps the last subtraction from wrapping.
  for (const Bank &b : banks)
    if (pa >= b.base && size <= b.size && pa - b.base <= b.size - size) return true;
  return false;
}

} // namespace sim

namespace port {

void *phys_to_ptr(uint64_t pa) {
  // Outside a run the limit is not enforced, and an address below it may still have no bank behind
  // it.
  if (pa >= sim::phys_limit && sim::in_run()) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "access outside simulated memory at 0x%llx",
                  static_cast<unsigned long long>(pa));
    sim::end_run_text(sim::End::Panic, buf);
  }
  return reinterpret_cast<void *>(pa + sim::phys_offset);
}

uint64_t ptr_to_phys(const void *p) { return reinterpret_cast<uintptr_t>(p) - sim::phys_offset; }

} // namespace port
