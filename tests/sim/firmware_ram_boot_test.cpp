// RAM from the firmware for an image whose loader command line gives none:
// the firmware's device tree (as U-Boot installs one) or its memory map
// (AAVMF), on both platforms; a damaged firmware tree gives way to the
// memory map; and memory above 4 GiB placed, described and handed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

using boot::num;
using nlohmann::json;

namespace {

using qvtest::contains;

struct Range { uint64_t begin, end; };

std::vector<Range> ram_of(const json &report) {
  std::vector<Range> v;
  for (const json &r : report["ram"]) v.push_back({num(r["begin"]), num(r["end"])});
  return v;
}

const json *region_named(const json &report, const std::string &raw_name) {
  for (const json &r : report["regions"])
    if (r["raw_name"] == raw_name) return &r;
  return nullptr;
}

const json *mbi_entry(const json &report, const std::string &cmdline) {
  for (const json &e : report["mbi"]["entries"])
    if (e["cmdline"] == cmdline) return &e;
  return nullptr;
}

// No byte of the final regions list has two regions: the firmware's
// ranges are recorded around what the boot recorded before them.
void expect_disjoint_regions(const json &report) {
  std::vector<Range> v;
  for (const json &r : report["regions"]) v.push_back({num(r["begin"]), num(r["end"])});
  std::sort(v.begin(), v.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
  for (size_t i = 1; i < v.size(); ++i)
    EXPECT_GT(v[i].begin, v[i - 1].end) << std::hex << v[i].begin << " overlaps " << v[i - 1].begin << "-" << v[i - 1].end;
}

// The kernel info page's descriptors of one type: [begin, end].
std::vector<Range> descriptors(const json &report, unsigned type) {
  std::vector<Range> v;
  for (const json &d : report["kip"][0]["descriptors"]) {
    uint64_t w0 = num(d[0]), w1 = num(d[1]);
    if ((w0 & 0xf) == type) v.push_back({w0 & ~0x3ffull, w1});
  }
  return v;
}

std::string write_file(const std::string &name, const std::string &bytes) {
  std::string path = boot::scratch(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace

// The example systems' loader command lines have no "-mem=".
TEST(FirmwareRam, WithoutMemRamComesFromTheFirmware) {
  struct Case {
    const char *platform, *firmware;
    Range ram;
    const char *line;       // where RAM came from
    uint64_t tree;          // the firmware's tree (0: none, RAM from the memory map)
    Range kept;             // a firmware range kept from the kernel
  } cases[] = {
      {"qemu-virt", "aavmf", {0x40000000, 0x7fffffff}, "  RAM from the UEFI memory map\r\n", 0,
       {0x44000000, 0x4401ffff}},
      {"qemu-virt", "uboot", {0x40000000, 0x7fffffff}, "  RAM from the firmware's device tree at 47dfd000\r\n",
       0x47dfd000, {0x7ff00000, 0x7fffffff}},
      {"s32g", "aavmf", {0x80000000, 0xffffffff}, "  RAM from the UEFI memory map\r\n", 0, {0x84000000, 0x8401ffff}},
      {"s32g", "uboot", {0x80000000, 0xffffffff}, "  RAM from the firmware's device tree at 87dfd000\r\n",
       0x87dfd000, {0xfff00000, 0xffffffff}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " under " + c.firmware);
    boot::Result r = boot::qvsim({boot::image({"--platform", c.platform}), "--firmware", c.firmware});
    ASSERT_EQ(r.status, 0) << r.errors << r.console;
    EXPECT_TRUE(contains(r.console, c.line)) << r.console;
    std::vector<Range> ram = ram_of(r.report);
    ASSERT_EQ(ram.size(), 1u);
    EXPECT_EQ(ram[0].begin, c.ram.begin);
    EXPECT_EQ(ram[0].end, c.ram.end);
    // the firmware's memory is kept: a range of it lies in the final list
    bool kept = false;
    for (const json &reg : r.report["regions"])
      kept = kept || (num(reg["begin"]) <= c.kept.begin && num(reg["end"]) >= c.kept.end &&
                      std::string(reg["raw_name"]).rfind(".efi_", 0) == 0);
    EXPECT_TRUE(kept) << r.report["regions"].dump();
    expect_disjoint_regions(r.report);
    // the firmware's tree goes to the root task as after a direct start
    const json *fdt = mbi_entry(r.report, ".fdt");
    const json *dtb = region_named(r.report, ".dtb");
    ASSERT_EQ(fdt != nullptr, c.tree != 0);
    ASSERT_EQ(dtb != nullptr, c.tree != 0);
    if (c.tree) {
      EXPECT_EQ(num((*fdt)["start"]), c.tree);
      EXPECT_EQ(num((*dtb)["begin"]), c.tree);
    }
  }
}

// A tree the firmware installs that fails the checks is reported and
// dropped; RAM comes from the memory map and the root task gets no tree.
TEST(FirmwareRam, ADamagedFirmwareTreeGivesWayToTheMemoryMap) {
  std::string tree = read_file(boot::board_dtb());
  ASSERT_GT(tree.size(), 40u);
  tree[20] = 0, tree[21] = 0, tree[22] = 0, tree[23] = 1;   // header version 1
  boot::Result r = boot::qvsim({boot::image({"--platform", "qemu-virt"}), "--firmware", "uboot", "--firmware-dtb",
                                write_file("damaged.dtb", tree)});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  size_t drop = r.console.find("DT: FDT sanity check failed: ");
  size_t map = r.console.find("  RAM from the UEFI memory map\r\n");
  ASSERT_NE(drop, std::string::npos) << r.console;
  EXPECT_LT(drop, map) << r.console;
  EXPECT_EQ(mbi_entry(r.report, ".fdt"), nullptr);
  EXPECT_EQ(region_named(r.report, ".dtb"), nullptr);
  ASSERT_EQ(ram_of(r.report).size(), 1u);
  EXPECT_EQ(ram_of(r.report)[0].end, 0x7fffffffu);
}

// A board tree the firmware passes on: its reserved memory and its CPUs'
// release address are used as at the direct entry; with "-mem=" the
// firmware's tree is not looked at.
TEST(FirmwareRam, TheFirmwaresTreeIsUsedAsAHandedOverTree) {
  std::string img = boot::image();
  boot::Result r = boot::qvsim({img, "--firmware", "uboot", "--firmware-dtb", boot::board_dtb()});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_NE(region_named(r.report, "spin-table@80100000"), nullptr) << r.report["regions"].dump();
  EXPECT_EQ(num(r.report["kernel_options"][0]["cpu_release_address"]), 0x80100ff8u);

  boot::Result with_mem = boot::qvsim({boot::image({"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000"}),
                                       "--firmware", "uboot", "--firmware-dtb", boot::board_dtb()});
  ASSERT_EQ(with_mem.status, 0) << with_mem.errors << with_mem.console;
  EXPECT_FALSE(contains(with_mem.console, "RAM from the")) << with_mem.console;
  EXPECT_EQ(mbi_entry(with_mem.report, ".fdt"), nullptr);
  EXPECT_EQ(region_named(with_mem.report, ".dtb"), nullptr);
  EXPECT_EQ(region_named(with_mem.report, ".efi_boot_services"), nullptr);   // the S32G keeps none with "-mem="
  EXPECT_EQ(num(with_mem.report["kernel_options"][0]["cpu_release_address"]), 0u);
}

// ---- memory above 4 GiB ----------------------------------------------------------------

namespace {

// An S32G board with its second DDR bank above 4 GiB, written as vendor
// trees have it: PSCI under "/firmware", on-chip SRAM pools outside DDR
// and neighbouring pools with and without "no-map" in "/reserved-memory".
const char two_bank_dts[] = R"(/dts-v1/;
/ {
	#address-cells = <2>;
	#size-cells = <2>;
	compatible = "orvane,two-bank-board";
	memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x80000000>; };
	memory@880000000 { device_type = "memory"; reg = <0x8 0x80000000 0x0 0x80000000>; };
	reserved-memory {
		#address-cells = <2>;
		#size-cells = <2>;
		ranges;
		sram-pool@34000000 { reg = <0x0 0x34000000 0x0 0x100000>; no-map; };
		vigil0-log@ff000000 { reg = <0x0 0xff000000 0x0 0x100000>; no-map; };
		vigil0-trace@ff100000 { reg = <0x0 0xff100000 0x0 0x100000>; };
	};
	cpus {
		#address-cells = <1>;
		#size-cells = <0>;
		cpu@0 { device_type = "cpu"; reg = <0x0>; enable-method = "psci"; };
	};
	firmware { psci { compatible = "arm,psci-1.0", "arm,psci-0.2", "arm,psci"; method = "smc"; }; };
};
)";

std::string compile(const char *dts) {
  std::string src = write_file("board.dts", dts), out = boot::scratch("board.dtb");
  std::string cmd = "dtc -q -I dts -O dtb -o '" + out + "' '" + src + "'";
  return system(cmd.c_str()) == 0 ? out : "";
}

} // namespace

// Programs linked into the high bank, modules moved there by "-modaddr"
// (0x80200000 + 0x800f00000 = 0x881100000): placed there, described there,
// handed over intact - from a handed-over tree and from the firmware's.
TEST(HighMemory, ProgramsAndModulesInTheBankAbove4GiB) {
  std::string dtb = compile(two_bank_dts);
  ASSERT_FALSE(dtb.empty()) << "dtc failed";
  std::string img = boot::image({"--link-base", "0x880000000", "--loader-cmdline", "bootstrap -modaddr 0x800f00000"});
  const std::vector<std::string> banks = {"--ram", "0x80000000:2G", "--ram", "0x880000000:2G"};
  struct Case { const char *what; std::vector<std::string> args; } cases[] = {
      {"direct entry", {"--dtb", dtb, "--dtb-addr", boot::dtb_addr}},
      {"firmware tree", {"--firmware", "uboot", "--firmware-dtb", dtb}},
      {"memory map", {"--firmware", "aavmf"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {img};
    args.insert(args.end(), banks.begin(), banks.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    boot::Result r = boot::qvsim(args);
    ASSERT_EQ(r.status, 0) << r.errors << r.console;
    EXPECT_EQ(num(r.report["entry"]), 0x880200000u);
    std::vector<Range> ram = descriptors(r.report, 1);   // Md_ram
    ASSERT_EQ(ram.size(), 2u);
    EXPECT_EQ(ram[1].begin, 0x880000000u);
    EXPECT_EQ(ram[1].end, 0x8ffffffffu);
    for (const Range &k : descriptors(r.report, 2)) EXPECT_GE(k.begin, 0x880200000u);   // Md_kern
    for (const Range &p : descriptors(r.report, 3)) EXPECT_GE(p.begin, 0x880800000u);   // Md_vigil0
    EXPECT_EQ(num(r.report["kip"][0]["vigil0_entry"]), 0x880800040u);
    EXPECT_EQ(num(r.report["kip"][0]["roottask_entry"]), 0x880a00040u);
    for (const json &m : r.report["modules"]) {
      if (m["kind"] != 0) continue;   // the loaded programs' files are released
      EXPECT_GE(num(m["start"]), 0x881100000u) << m.dump();
      EXPECT_EQ(m["md5"], m["md5_as_stored"]) << m.dump();
    }
    for (const json &e : r.report["mbi"]["entries"]) {
      if (e["cmdline"] != ".fdt") {
        EXPECT_GE(num(e["start"]), 0x880000000u) << e.dump();
      }
    }
    expect_disjoint_regions(r.report);
  }
}
