// Faults on purpose, on the board's own binary: the firmware model and the
// device models fail as told (qvsim --fault), and each boot must end in
// the loader's clear message or a bounded wait that says what it waits
// for, never in a kernel entry that should not happen. The host twin must
// end the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sim/boot_runner.h"

namespace {

// One row is one faulty boot, run on both engines with the same expected ending.
struct Fault_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  // Only chooses the loader stub. The "--platform" among the example arguments must name the same
  // board; the s32g rows leave it out.
  const char *platform;
  const char *fault;
  std::vector<std::string> example;   // qvexample arguments
  std::vector<std::string> qvsim;     // more qvsim arguments ("TREE": the board's tree)
  // "kernel", "panic" or "hang"; for the last two the test also demands that no kernel entry is
  // reported.
  const char *end;
  const char *reason;                 // the report's reason, exactly
  const char *console;                // a line the console must hold
};

const char *const s32g_mem = "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000";
// With RAM given by "-mem=", the boot with a failing memory map still reaches the kernel and only
// loses the protection of firmware memory.
const char *const virt_mem = "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000";
// "TREE" stands for a path that the test fills in when it runs. This list must stay above the
// cases, which copy it during static initialisation.
const std::vector<std::string> tree = {"--dtb", "TREE", "--dtb-addr", boot::dtb_addr};

std::vector<std::string> plus_tree(std::vector<std::string> a) {
  a.insert(a.end(), tree.begin(), tree.end());
  return a;
}

// Two of the faults, memory-map-error and no-config-table, are survivable and end in the kernel;
// the others must stop the boot.
const Fault_case cases[] = {
    {"read_key_error_during_wait", "qemu-virt", "read-key-error",
     {"--platform", "qemu-virt", "--loader-cmdline", std::string(virt_mem) + " -wait"}, {"--keys", "x"}, "hang",
     "waiting for console input, none queued", "Qv Bootstrapper is waiting for key input to continue...\r\n"},
    {"memory_map_error", "qemu-virt", "memory-map-error", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
     {}, "kernel", "kernel entered at 0x40200000", "  No UEFI memory map: firmware memory is not kept free\r\n"},
    {"allocate_pages_error", "qemu-virt", "allocate-pages-error",
     {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {}, "panic",
     "The firmware refused the memory [40200000-40203fff] of orvane: the kernel would fault there",
     "The firmware refused the memory [40200000-40203fff] of orvane: the kernel would fault there\r\n"},
    {"no_config_table", "s32g", "no-config-table", {"--loader-cmdline", s32g_mem}, {}, "kernel",
     "kernel entered at 0x80200000", "No RSDP found in EFI system table\r\n"},
    {"s32g_uart_never_ready", "s32g", "uart-never-ready", {}, tree, "hang",
     "the console UART never became ready to send", ""},
    {"virt_uart_never_ready", "qemu-virt", "uart-never-ready",
     {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {}, "hang",
     "the console UART never became ready to send", "EFI Qv::Bootstrap\r\n"},
    {"s32g_reset_ignored", "s32g", "reset-ignored", {}, plus_tree({"--el", "1", "--keys", "\\r"}), "hang",
     "waiting for the reset", "Rebooting.\r\n"},
    {"virt_reset_ignored", "qemu-virt", "reset-ignored", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
     {"--el", "1", "--keys", "\\r"}, "hang", "no reset on this platform", "Rebooting.\r\n"},
};

// googletest finds this by the argument's type, so it has to stay in the namespace of Fault_case.
void PrintTo(const Fault_case &c, std::ostream *os) { *os << c.name; }

class Fault : public ::testing::TestWithParam<Fault_case> {};

TEST_P(Fault, EndsInAClearMessageOrABoundedWait) {
  const Fault_case &c = GetParam();
  // Any platform other than "s32g" gets the qemu-virt stub, so a third board needs a branch here.
  const std::string stub = std::string(c.platform) == "s32g" ? QV_STUB_S32G : QV_STUB_QEMU_VIRT;
  struct stat st;
  if (stat(stub.c_str(), &st) != 0) GTEST_SKIP() << "no target loader stub at " << stub << " (make targets)";
  // A handed-over tree means the direct entry, which needs an image built with the arm64 header.
  const bool direct = std::find(c.qvsim.begin(), c.qvsim.end(), "--dtb") != c.qvsim.end();
  std::vector<std::string> args = {
      boot::image_on_stub(stub, c.example, true, direct ? boot::direct_entry_build : std::vector<std::string>{}),
      "--fault", c.fault};
  for (const std::string &a : c.qvsim) args.push_back(a == "TREE" ? boot::board_dtb() : a);
  for (const char *engine : {"exec", "host"}) {
    // A fresh copy for each engine, so that "--engine" is given only once.
    std::vector<std::string> run = args;
    run.insert(run.end(), {"--engine", engine});
    boot::Result r = boot::qvsim(run);
    // Without a report there is nothing to compare; this ends the test, so the host engine is not
    // tried after a failed exec run.
    ASSERT_FALSE(r.report.is_null()) << engine << ": " << r.errors;
    EXPECT_EQ(r.report["end"], c.end) << engine;
    // Both engines are held to the same exact text, which is how the twin is shown to end like the
    // binary.
    EXPECT_EQ(r.report["reason"], c.reason) << engine;
    if (std::string(c.end) != "kernel") {
      EXPECT_EQ(r.report["entry"], "0x0") << engine;
    }
    EXPECT_NE(r.console.find(c.console), std::string::npos) << engine << ": " << r.console;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Fault, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Fault_case> &i) { return std::string(i.param.name); });

} // namespace
