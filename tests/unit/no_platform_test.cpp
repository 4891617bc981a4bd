// A loader that finds no platform for the machine says so once and hangs,
// without a restart, through either entry.
#include <gtest/gtest.h>

#include <string>

#include "port/host/s32g_machine.h"
#include "port/host/sim.h"
#include "port/entry.h"
#include "loader/globals.h"
#include "loader/platform.h"

namespace {

// A platform for some other machine: never matches, must never be used.
class Other_machine : public Platform {
public:
  // The value after each comma only satisfies the return type, since the call has by then been
  // recorded as a failure.
  void bring_up() override { unused("bring_up"); }
  void detect_ram() override { unused("detect_ram"); }
  void add_platform_regions() override { unused("add_platform_regions"); }
  Boot_modules *boot_modules() override { return unused("boot_modules"), nullptr; }
  // The one override the loader may call. The comma expression sets probed and then yields false,
  // so the test can tell that the list was walked as far as this entry.
  bool matches_machine() override { return probed = true, false; }
  uint64_t loader_to_phys(uint64_t a) override { return unused("loader_to_phys"), a; }
  uint64_t phys_to_loader(uint64_t a) override { return unused("phys_to_loader"), a; }
  unsigned node_count() override { return unused("node_count"), 1; }
  unsigned first_node() override { return unused("first_node"), 0; }
  unsigned current_node() override { return unused("current_node"), 0; }
  void restart_machine() override { unused("restart_machine"); }
  void attach_device_tree(Internal_module_list *) override { unused("attach_device_tree"); }
  void amend_kip(qv_kernel_info_t *) override { unused("amend_kip"); }
  void setup_kernel_config(qv_kernel_info_t *) override { unused("setup_kernel_config"); }
  void amend_kernel_options(Kernel_options *) override { unused("amend_kernel_options"); }
  void add_cpu_boot_region() override { unused("add_cpu_boot_region"); }
  // Must not return, so it ends the simulated run as a kernel start, which the End::Hang
  // expectation rejects as well.
  [[noreturn]] void start_kernel(uint64_t) override { unused("start_kernel"), sim::end_run(sim::End::Kernel, "?"); }
  bool probed = false;

private:
  // ADD_FAILURE is non-fatal: it records the failure and execution goes on, so the loader still
  // gets a return value.
  static void unused(const char *op) { ADD_FAILURE() << op << " called on a platform that did not match"; }
};

struct Case {
  const char *what;
  bool direct;
  bool with_null_entry;
  const char *console;
};

} // namespace

TEST(NoPlatform, HangsUpWithoutRestart) {
  const Case cases[] = {
      {"UEFI entry, empty list", false, false, "EFI Qv::Bootstrap\r\n\rNo RSDP found in EFI system table\r\n\rNo platform found, hangup."},
      {"UEFI entry, null and a mismatch", false, true, "EFI Qv::Bootstrap\r\n\rNo RSDP found in EFI system table\r\n\rNo platform found, hangup."},
      {"direct entry, null and a mismatch", true, true, "No platform found, hangup."},
  };
  for (const Case &c : cases) {
    sim::reset();
    sim::install_s32g_machine();
    sim::firmware().keys.push_back({0, 'x'});   // a key must not lead anywhere either
    // plat is a global. Clearing it here ties the null check after the run to this case alone.
    plat = nullptr;
    Other_machine other;
    // The null comes first, so a search that stopped at it would leave probed false and fail the
    // case.
    Platform *const with_null[] = {nullptr, &other};
    // The two pointers form a half-open range: with_null + 2 is one past the last entry, and two
    // nulls make an empty list.
    Platform_list list = c.with_null_entry ? Platform_list{with_null, with_null + 2} : Platform_list{nullptr, nullptr};
    set_platform_list(&list);
    sim::Outcome out = sim::run([&] {
      if (c.direct)
        direct_main();
      else
        efi_main(sim::image_handle(), sim::system_table());
    });
    // list lives only for this iteration, so the global pointer to it is dropped before it goes
    // out of scope.
    set_platform_list(nullptr);
    EXPECT_EQ(out.end, sim::End::Hang) << c.what << ": " << out.reason;
    // The whole text is compared, so a hangup message printed twice would fail.
    EXPECT_EQ(sim::console(), c.console) << c.what;
    EXPECT_EQ(plat, nullptr) << c.what;
    // with_null_entry doubles as the expected value: the mismatching platform is probed exactly
    // when it is in the list.
    EXPECT_EQ(other.probed, c.with_null_entry) << c.what;
    EXPECT_TRUE(sim::mmio_writes().empty()) << c.what;
  }
}
