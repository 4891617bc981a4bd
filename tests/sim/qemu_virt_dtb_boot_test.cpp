// The qemu-virt loader through its direct entry in qvsim (--dtb): the same
// trees as the QEMU direct-boot tests, checked on the report: RAM from the
// memory nodes, reserved memory kept and left alone, the tree recorded, the
// spin-table release address in the kernel options, the messages for
// differing release addresses and for a memory range of size 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

using boot::num;
using nlohmann::json;

namespace {

// A tree shaped like QEMU's virt tree, cut to what the loader reads.
std::string tree(const std::string &cpu_method0, const std::string &cpu_method1, const std::string &extra) {
  return "/dts-v1/;\n/ {\n  #address-cells = <2>; #size-cells = <2>;\n"
         "  compatible = \"linux,dummy-virt\";\n"
         "  psci { compatible = \"arm,psci-1.0\"; method = \"hvc\"; };\n"
         "  memory@40000000 { device_type = \"memory\"; reg = <0x0 0x40000000 0x0 0x40000000>; };\n"
         "  cpus { #address-cells = <1>; #size-cells = <0>;\n"
         "    cpu-map { socket0 { cluster0 { core0 { cpu = <&c0>; }; core1 { cpu = <&c1>; }; }; }; };\n"
         "    c0: cpu@0 { device_type = \"cpu\"; compatible = \"arm,cortex-a57\"; reg = <0>; " + cpu_method0 + " };\n"
         "    c1: cpu@1 { device_type = \"cpu\"; compatible = \"arm,cortex-a57\"; reg = <1>; " + cpu_method1 + " };\n"
         "  };\n" + extra + "};\n";
}

const std::string psci = "enable-method = \"psci\";";
std::string spin(const char *addr) {
  return std::string("enable-method = \"spin-table\"; cpu-release-addr = <0x0 ") + addr + ">;";
}
const std::string reserved =
    "  reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;\n"
    "    spin-table@41100000 { reg = <0x0 0x41100000 0x0 0x100000>; no-map; }; };\n";
const std::string empty_memory =
    "  ram@80000000 { device_type = \"memory\"; reg = <0x0 0x80000000 0x0 0x0>; };\n";

std::string compile(const std::string &name, const std::string &dts) {
  std::string src = boot::scratch(name + ".dts"), out = boot::scratch(name + ".dtb");
  std::ofstream(src) << dts;
  std::string cmd = "dtc -q -I dts -O dtb -o '" + out + "' '" + src + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << dts;
  return out;
}

using qvtest::contains;
size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}


const json *region(const json &list, const std::string &raw_name) {
  for (const json &r : list)
    if (r["raw_name"] == raw_name) return &r;
  return nullptr;
}

} // namespace

TEST(QemuVirtDtbBoot, TreesThroughTheDirectEntry) {
  const std::string sorry =
      "DT[cpu@1]: Sorry: Target uses core-specific CPU release addresses, but only one currently supported.\r\n";
  const std::string size0 = "DT[ram@80000000]: Skipping reg entry 0: size 0.\r\n";
  struct Case {
    const char *name;
    std::string dts;
    uint64_t release;
    bool reserved, sorry, size0;
  };
  const Case cases[] = {
    {"psci-cpus", tree(psci, psci, ""), 0, false, false, false},
    {"reserved-shared-spin", tree(spin("0x411ffff8"), spin("0x411ffff8"), reserved), 0x411ffff8, true, false, false},
    {"differing-spin", tree(spin("0x411ffff8"), spin("0x411ffff0"), reserved), 0x411ffff8, true, true, false},
    {"memory-size-0", tree(psci, psci, empty_memory), 0, false, false, true},
  };
  std::string img = boot::image({"--platform", "qemu-virt", "--loader-cmdline", "bootstrap"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boot::Result r = boot::qvsim({img, "--dtb", compile(c.name, c.dts), "--dtb-addr", "0x48000000"});
    ASSERT_EQ(r.status, 0) << r.errors << r.console;
    EXPECT_EQ(r.report["end"], "kernel");

    // RAM: the one memory range of 1 GiB.
    ASSERT_EQ(r.report["ram"].size(), 1u) << r.report["ram"];
    EXPECT_EQ(num(r.report["ram"][0]["begin"]), 0x40000000u);
    EXPECT_EQ(num(r.report["ram"][0]["end"]), 0x7fffffffu);

    // The tree is recorded as Root over its whole size, and stays intact.
    const json *dtb = region(r.report["regions"], ".dtb");
    ASSERT_TRUE(dtb) << r.report["regions"];
    EXPECT_EQ(num((*dtb)["begin"]), 0x48000000u);
    EXPECT_EQ((*dtb)["type"], "Root");

    const json *res = region(r.report["regions"], "spin-table@41100000");
    EXPECT_EQ(res != nullptr, c.reserved);
    if (res) {
      EXPECT_EQ((*res)["type"], "Arch");
      EXPECT_EQ(num((*res)["begin"]), 0x41100000u);
      EXPECT_EQ(num((*res)["end"]), 0x411fffffu);
      for (const json &m : r.report["modules"]) {
        uint64_t s = num(m["start"]), e = num(m["end"]);
        EXPECT_TRUE(e <= 0x41100000u || s > 0x411fffffu) << m["name"] << " placed in reserved memory";
      }
    }

    EXPECT_EQ(num(r.report["kernel_options"][0]["cpu_release_address"]), c.release);
    EXPECT_EQ(count(r.console, sorry), c.sorry ? 1u : 0u) << r.console;
    EXPECT_EQ(count(r.console, size0), c.size0 ? 1u : 0u) << r.console;
    EXPECT_FALSE(contains(r.console, "UEFI memory map")) << "a firmware was asked";

    // MMU and caches on from the tree's RAM, off again for the kernel;
    // the console does not say so.
    EXPECT_EQ(count(r.console, "Caches"), 0u) << r.console;
    ASSERT_TRUE(r.report.contains("caches")) << r.report.dump();
    EXPECT_EQ(r.report["caches"]["turned_on"], 1);
    EXPECT_EQ(r.report["caches"]["turned_off"], 1);
    EXPECT_EQ(r.report["caches"]["on_at_kernel_entry"], false);
  }
}

// RAM from "-mem=" (a tree without memory nodes) is mapped the same way,
// with "-noserial" too; the console says nothing of it. The UEFI entry
// never touches them.
TEST(QemuVirtDtbBoot, CachesOnlyAtTheDirectEntry) {
  const std::string no_memory =
      "/dts-v1/;\n/ {\n  #address-cells = <2>; #size-cells = <2>;\n"
      "  compatible = \"linux,dummy-virt\";\n"
      "  psci { compatible = \"arm,psci-1.0\"; method = \"hvc\"; };\n};\n";
  struct Case {
    const char *name, *cmdline;
  };
  const Case cases[] = {
      {"mem-option", "bootstrap -mem=1G@0x40000000"},
      {"noserial", "bootstrap -noserial -mem=1G@0x40000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = boot::image({"--platform", "qemu-virt", "--loader-cmdline", c.cmdline});
    boot::Result r = boot::qvsim({img, "--dtb", compile(std::string("nomem-") + c.name, no_memory), "--dtb-addr",
                                  "0x48000000"});
    ASSERT_EQ(r.status, 0) << r.errors << r.console;
    EXPECT_EQ(r.report["end"], "kernel");
    EXPECT_EQ(count(r.console, "Caches"), 0u) << r.console;
    ASSERT_TRUE(r.report.contains("caches")) << r.report.dump();
    EXPECT_EQ(r.report["caches"]["turned_on"], 1);
    EXPECT_EQ(r.report["caches"]["on_at_kernel_entry"], false);
  }
  boot::Result uefi = boot::qvsim({boot::image({"--platform", "qemu-virt", "--loader-cmdline",
                                                "bootstrap -mem=1G@0x40000000"})});
  ASSERT_EQ(uefi.status, 0) << uefi.errors << uefi.console;
  EXPECT_EQ(count(uefi.console, "Caches"), 0u) << uefi.console;
  EXPECT_FALSE(uefi.report.contains("caches"));
}

// A failed boot at the direct entry resets through PSCI, by the conduit of
// the tree's "/psci" node; no firmware ResetSystem is used.
TEST(QemuVirtDtbBoot, PanicResetsThroughPsci) {
  std::string img = boot::image({"--platform", "qemu-virt", "--loader-cmdline", "bootstrap -maxmem=1M"});
  boot::Result r = boot::qvsim({img, "--dtb", compile("psci-panic", tree(psci, psci, "")), "--dtb-addr",
                                "0x48000000", "--keys", "y"});
  EXPECT_EQ(r.status, 1) << r.errors << r.console;
  EXPECT_EQ(r.report["end"], "reset");
  EXPECT_EQ(r.report["reason"], "PSCI SYSTEM_RESET via hvc");
  EXPECT_TRUE(contains(r.console, "Rebooting.\r\n")) << r.console;
}
