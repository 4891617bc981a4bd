// The simulated machine as the command line sets it up: firmware tables,
// identification registers, RAM banks — each seen from the loader's side.
#include <gtest/gtest.h>

#include <string>

#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

using boot::num;
using nlohmann::json;

namespace {

using qvtest::contains;

std::string firmware_image() {
  return boot::image({"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000"});
}

} // namespace

TEST(MachineSettings, AcpiRootPointers) {
  struct Case { const char *acpi; bool message; };
  const Case cases[] = {{"none", true}, {"1", false}, {"2", false}, {"both", false}};
  for (const Case &c : cases) {
    boot::Result r = boot::qvsim({firmware_image(), "--acpi", c.acpi});
    ASSERT_EQ(r.status, 0) << c.acpi << r.errors;
    EXPECT_EQ(r.console.rfind("EFI Qv::Bootstrap\r\n\r", 0), 0u) << c.acpi;
    // Of the four settings, "none" is the one that must leave the loader without a root pointer.
    // With "1", "2" or "both" the message has to be absent.
    EXPECT_EQ(contains(r.console, "No RSDP found in EFI system table\r\n\r"), c.message) << c.acpi;
  }
}

TEST(MachineSettings, IdentificationRegistersReachTheKernel) {
  boot::Result r = boot::qvsim({firmware_image(), "--sysreg", "MIDR_EL1=0x410fd083", "--sysreg",
                                "ID_AA64PFR1_EL1=0x20", "--sysreg", "MPIDR_EL1=0x81000100"});
  ASSERT_EQ(r.status, 0) << r.errors;
  const json &id = r.report["kip"][0]["cpu_id"];
  EXPECT_EQ(num(id["MIDR_EL1"]), 0x410fd083u);
  EXPECT_EQ(num(id["MPIDR_EL1"]), 0x81000100u);
  EXPECT_EQ(num(id["ID_AA64PFR1_EL1"]), 0x20u);
  EXPECT_EQ(num(id["ID_AA64MMFR0_EL1"]), 0x1122u);   // untouched: the A53 default
}

TEST(MachineSettings, RamTheLoaderIsToldOfButThatIsNotThere) {
  // "-mem=" claims RAM at 0xa0000000 that the machine does not have: the
  // first store there ends the run, naming the address.
  std::string img = boot::image({"--loader-cmdline", "bootstrap -mem=256M@0xa0000000"}, false);
  // 512M from 0x80000000 ends at 0x9fffffff, so the claimed 0xa0000000 is the first address
  // without RAM.
  boot::Result r = boot::qvsim({img, "--ram", "0x80000000:512M"});
  EXPECT_EQ(r.status, 1) << r.errors << r.console;
  EXPECT_EQ(r.report["end"], "panic");
  EXPECT_TRUE(contains(r.report["reason"].get<std::string>(), "0xa00")) << r.report["reason"];
}

TEST(MachineSettings, SeveralRamBanks) {
  std::string img =
      boot::image({"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=1G@0x80000000 -mem=1G@0x880000000"});
  boot::Result r = boot::qvsim({img, "--ram", "0x80000000:1G", "--ram", "0x880000000:1G", "--load-addr", "0x880000000"});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  ASSERT_EQ(r.report["ram"].size(), 2u);
  EXPECT_EQ(num(r.report["ram"][1]["begin"]), 0x880000000u);
  const json &md = r.report["kip"][0]["descriptors"];
  // The first word carries 1 in its low bits beside the bank's start. The second is the last
  // address, inclusive: 0x880000000 + 0x40000000 - 1 = 0x8bfffffff.
  EXPECT_EQ(num(md[1][0]), 0x880000001u);
  EXPECT_EQ(num(md[1][1]), 0x8bfffffffu);
}
