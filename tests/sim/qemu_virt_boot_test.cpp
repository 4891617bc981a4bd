// The qemu-virt build of the loader in qvsim: the front end picks the
// backend from the image's "qvi:PT" attribute (or --platform), and the
// machine differs where it should: RAM, PL011 console, firmware reset.
#include <gtest/gtest.h>

#include <string>

#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

using boot::num;
using nlohmann::json;

namespace {

std::string virt_image(const std::string &cmdline) {
  return boot::image({"--platform", "qemu-virt", "--loader-cmdline", cmdline});
}

using qvtest::contains;

} // namespace

TEST(QemuVirtBoot, TheImagesPlatformChoosesTheBackend) {
  boot::Result r = boot::qvsim({virt_image("bootstrap -modaddr 0x01100000 -mem=1G@0x40000000")});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_EQ(r.report["platform"], "qemu-virt");
  EXPECT_EQ(num(r.report["entry"]), 0x40200000u);
  EXPECT_EQ(num(r.report["loader_image"]["load_address"]), 0x7c000000u);
  ASSERT_EQ(r.report["kip"].size(), 1u);
  EXPECT_EQ(r.report["kip"][0]["platform_name"], "qemu-virt");
  EXPECT_EQ(r.report["mbi"]["mods_count"], 18);
  for (unsigned i = 3; i < 18; ++i) EXPECT_GE(num(r.report["modules"][i]["start"]), 0x41100000u);
  // the kernel's console description names the PL011
  std::string uart = r.report["kernel_options"][0]["uart"];
  EXPECT_EQ(uart.substr(40), "0000000900000000");   // base_address 0x09000000
  EXPECT_TRUE(contains(r.console, "  Starting kernel orvane at 40200000\r\n")) << r.console;
}

TEST(QemuVirtBoot, PlatformOptionOverridesTheImage) {
  // The S32G example image run by the qemu-virt backend: the qemu-virt
  // loader under its firmware takes QEMU's RAM from the memory map, where
  // the S32G kernel's link address is not.
  boot::Result r = boot::qvsim({boot::image(), "--platform", "qemu-virt"});
  EXPECT_EQ(r.report["platform"], "qemu-virt");
  EXPECT_EQ(num(r.report["loader_image"]["load_address"]), 0x7c000000u);
  EXPECT_EQ(r.status, 1) << r.errors << r.console;
  EXPECT_TRUE(contains(r.console, "  RAM: 0000000040000000 - 000000007fffffff: 1048576kB\r\n")) << r.console;
  EXPECT_TRUE(contains(r.console, "Binary outside memory\r\n")) << r.console;
}

TEST(QemuVirtBoot, PanicResetsThroughTheFirmware) {
  // the S32G system's kernel lies outside QEMU's RAM (from the firmware)
  std::string img = boot::image();
  boot::Result wait = boot::qvsim({img, "--platform", "qemu-virt"});
  EXPECT_EQ(wait.status, 1);
  EXPECT_EQ(wait.report["end"], "panic");
  EXPECT_TRUE(contains(wait.console, "Binary outside memory\r\n")) << wait.console;

  boot::Result key = boot::qvsim({img, "--platform", "qemu-virt", "--keys", "y"});
  EXPECT_EQ(key.status, 1);
  EXPECT_EQ(key.report["end"], "reset") << key.report["reason"];
  EXPECT_TRUE(contains(key.console, "Rebooting.\r\n")) << key.console;
  EXPECT_TRUE(key.report["mmio_writes"].empty()) << key.report["mmio_writes"].dump();
}

// The firmware profiles: what the loader keeps for the firmware is what
// that firmware had in QEMU.
TEST(QemuVirtBoot, TheFirmwareProfileShapesTheKeptMemory) {
  struct Case {
    const char *firmware;
    uint64_t kept_begin, kept_end;   // one range the loader must keep (0: none at all)
    const char *kept_name;
    bool rsdp;
  } cases[] = {
      {"aavmf", 0x44000000, 0x4401ffff, ".efi_boot_services", true},
      {"uboot", 0x47dfd000, 0x48002fff, ".efi_acpi", false},
      {"none", 0, 0, nullptr, true},
  };
  std::string img = virt_image("bootstrap -modaddr 0x01100000 -mem=1G@0x40000000");
  for (const Case &c : cases) {
    boot::Result r = boot::qvsim({img, "--firmware", c.firmware});
    ASSERT_EQ(r.status, 0) << c.firmware << r.errors << r.console;
    unsigned efi = 0;
    bool found = false;
    for (const auto &reg : r.report["regions"]) {
      std::string name = reg["raw_name"];
      if (name.rfind(".efi_", 0) == 0) ++efi;
      if (c.kept_name && name == c.kept_name && num(reg["begin"]) == c.kept_begin && num(reg["end"]) == c.kept_end)
        found = true;
    }
    EXPECT_EQ(found, c.kept_name != nullptr) << c.firmware << " " << r.report["regions"].dump();
    if (!c.kept_name) {
      EXPECT_EQ(efi, 0u) << c.firmware;
    }
    EXPECT_EQ(contains(r.console, "No RSDP found in EFI system table"), !c.rsdp) << c.firmware;
  }
}
