// The board's own binary against the host twin: each scenario boots one
// image built on the target build's loader stub in both engines, and the
// reports must be equal field by field, console included: nothing is
// normalised but the two keys that say which engine ran. The direct entry
// runs on the example board's tree and on small trees of both platforms
// that reach the loader's other tree paths. The banner's build line is
// equal too, as the Makefile gives the host and the target trees one
// SOURCE_DATE_EPOCH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "formats/boot_image.h"
#include "formats/boot_image_parse.h"
#include "formats/format_error.h"
#include "tests/sim/boot_runner.h"
#include "tests/support/dts.h"
#include "tests/support/elf_writer.h"
#include "tests/support/run_tool.h"

namespace {


bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct Scenario {
  const char *name;
  const char *platform;                  // of the stub and the image
  std::vector<std::string> example;      // qvexample arguments
  std::vector<std::string> qvsim;        // qvsim arguments (the tree as "TREE")
  const char *end;                       // how both runs must end
  // When not empty: no qvexample system, but qvimage's module arguments
  // over the small programs of own_system() ("@name" is its file).
  std::vector<std::string> modules = {};
  const char *shows = "";                // a line the console must hold
  // Lines beside the loader's own texts that the console may hold (regular
  // expressions): what the qemu-virt platform and RAM from the firmware
  // print where those texts say nothing. Empty: the loader's texts alone.
  std::vector<std::string> also = {};
  std::vector<std::string> build = {};   // further qvimage build options (--compress)
};

// qemu-virt keeps the firmware's memory under UEFI and says so.
const std::vector<std::string> virt_uefi = {"  UEFI memory map: [0-9]+ ranges kept for the firmware"};
// RAM from the firmware: where it came from, and the firmware's memory kept.
const std::vector<std::string> from_firmware = {"  RAM from the (UEFI memory map|firmware's device tree at [0-9a-f]+)",
                                                "  UEFI memory map: [0-9]+ ranges kept for the firmware"};

const char *const s32g_mem = "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000";
const char *const virt_mem = "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000";

// Small programs for the boots that stop before the kernel: a kernel, a root
// pager, a root task, one that lies over the pager, a root pager and task for
// a second node, and data that is no ELF file. Written once; the name and its file.
std::string own_file(const std::string &name) {
  static const std::string dir = [] {
    std::string d = boot::scratch("own");
    mkdir(d.c_str(), 0755);
    auto program = [&d](const char *n, uint64_t paddr) {
      elfw::Elf e;
      e.entry = paddr;
      e.load(paddr, elfw::counting(0x200), 0x3000);
      qvtest::write_bytes(d + "/" + n, e.build());
    };
    qvtest::write_bytes(d + "/kernel", elfw::Kernel{}.build());   // at 0x80400000
    elfw::Elf stray = elfw::Kernel{}.elf();   // its entry in none of its segments
    stray.entry = 0xfcfffffe400000;
    qvtest::write_bytes(d + "/kernel_entry_outside", stray.build());
    program("pager", 0x80800000);
    program("task", 0x80a00000);
    program("over_pager", 0x80801000);
    program("pager_node1", 0x80c00000);
    program("task_node1", 0x80e00000);
    qvtest::write_bytes(d + "/notelf", elfw::bytes(300, 0x33));
    return d;
  }();
  return dir + "/" + name;
}

// Trees for the direct entry beside the example board's, each cut to what
// the loader reads from it: RAM (memory nodes, their cells, buses and
// status), "/reserved-memory", the CPUs' release address and, on qemu-virt,
// the PSCI conduit of the restart path.
const char *tree_source(const std::string &name) {
  // QEMU's virt machine: "/psci" by hvc, 1 GiB, CPUs by spin table.
  if (name == "virt")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,virt-board";
  psci { compatible = "arm,psci-1.0"; method = "hvc"; };
  memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x40000000>; };
  reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;
    vigil0-log@48100000 { reg = <0x0 0x48100000 0x0 0x100000>; no-map; }; };
  cpus { #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "spin-table"; cpu-release-addr = <0x0 0x48100ff8>; };
    cpu@1 { device_type = "cpu"; reg = <1>; enable-method = "spin-table"; cpu-release-addr = <0x0 0x48100ff8>; }; };
};
)";
  // A vendor's virt tree: PSCI by smc under "/firmware", CPUs by PSCI
  // (the fallback release address).
  if (name == "virt_firmware_psci")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,virt-board";
  firmware { psci { compatible = "arm,psci-0.2"; method = "smc"; }; };
  memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x40000000>; };
  cpus { #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "psci"; }; };
};
)";
  // No PSCI node at all: the restart path has no way to reset.
  if (name == "virt_no_psci")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,virt-board";
  memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x40000000>; };
};
)";
  // QEMU's virt machine with 4 GiB: one range across the 4 GiB line.
  if (name == "virt_4g")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,virt-board";
  psci { compatible = "arm,psci-1.0"; method = "hvc"; };
  memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x1 0x0>; };
};
)";
  // Memory nodes that list one range twice and overlap each other.
  if (name == "s32g_overlapping_memory")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,overlap-board";
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x80000000 0x0 0x80000000 0x0 0x80000000>; };
  memory@c0000000 { device_type = "memory"; reg = <0x0 0xc0000000 0x0 0x10000000>; };
};
)";
  // Two DDR banks, the second above 4 GiB; reserved memory outside RAM.
  if (name == "s32g_two_banks")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,two-bank-board";
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x80000000>; };
  memory@880000000 { device_type = "memory"; reg = <0x8 0x80000000 0x0 0x80000000>; };
  reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;
    sram-pool@34000000 { reg = <0x0 0x34000000 0x0 0x100000>; no-map; };
    vigil0-trace@ff100000 { reg = <0x0 0xff100000 0x0 0x100000>; }; };
  cpus { #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "psci"; }; };
};
)";
  // RAM where the processor cannot reach it (beyond its 40-bit physical
  // addresses), beside the board's own.
  if (name == "s32g_ram_beyond_pa")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,far-ram-board";
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x80000000>; };
  memory@10000000000 { device_type = "memory"; reg = <0x100 0x0 0x0 0x40000000>; };
  cpus { #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "psci"; }; };
};
)";
  // One-cell addresses, RAM behind a bus whose "ranges" moves it to
  // 0x80000000, an entry of size 0, a disabled memory node, and CPUs with
  // differing release addresses.
  if (name == "s32g_bus_cells")
    return R"(/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>; compatible = "orvane,bus-board";
  ddr { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x80000000 0x80000000>;
    memory@0 { device_type = "memory"; reg = <0x0 0x80000000 0x40000000 0x0>; }; };
  memory@10000000 { device_type = "memory"; reg = <0x10000000 0x10000000>; status = "disabled"; };
  cpus { #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "spin-table"; cpu-release-addr = <0x80100ff8>; };
    cpu@1 { device_type = "cpu"; reg = <1>; enable-method = "spin-table"; cpu-release-addr = <0x80100ff0>; }; };
};
)";
  // A tree that names no RAM.
  if (name == "s32g_no_memory")
    return R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,bare-board"; };
)";
  ADD_FAILURE() << "no tree " << name;
  return "";
}

// "TREE" is the example board's tree, "TREE:name" one of the above
// ("TREE:damaged" the example's with its structure block past the blob's
// end), compiled once.
std::string tree_file(const std::string &arg) {
  if (arg == "TREE") return boot::board_dtb();
  static std::map<std::string, std::string> compiled;
  const std::string name = arg.substr(5);
  std::string &path = compiled[name];
  if (path.empty()) {
    path = boot::scratch("tree-" + name + ".dtb");
    std::vector<uint8_t> blob;
    if (name == "damaged") {
      blob = qvtest::read_bytes(boot::board_dtb());
      testsupport::set_fdt_header_field(blob, 8, 0x10000);   // off_dt_struct
    } else {
      blob = testsupport::compile_dts(tree_source(name));
    }
    qvtest::write_bytes(path, blob);
  }
  return path;
}

// The build options of a scenario: an image started at the direct entry
// carries the arm64 image header an earlier boot stage needs.
std::vector<std::string> build_options(const Scenario &s) {
  std::vector<std::string> b = s.build;
  if (std::find(s.qvsim.begin(), s.qvsim.end(), "--dtb") != s.qvsim.end())
    b.insert(b.end(), boot::direct_entry_build.begin(), boot::direct_entry_build.end());
  return b;
}

std::string own_image(const std::string &stub, const Scenario &s) {
  std::vector<std::string> a = {"--stub", stub, "--platform", s.platform, "--no-board-checks", "--build-host",
                                "example", "--build-name", "Example", "--build-user", "example"};
  for (const std::string &m : s.modules) a.push_back(m[0] == '@' ? own_file(m.substr(1)) : m);
  const std::vector<std::string> b = build_options(s);
  a.insert(a.end(), b.begin(), b.end());
  return boot::qvimage_build(a);
}

std::vector<Scenario> scenarios() {
  std::vector<std::string> tree = {"--dtb", "TREE", "--dtb-addr", boot::dtb_addr};
  auto with_tree = [&](std::vector<std::string> more) {
    more.insert(more.end(), tree.begin(), tree.end());
    return more;
  };
  // Another tree at the direct entry; the virt trees below its load address.
  auto other_tree = [](const char *name, std::vector<std::string> more = {}) {
    const bool virt = std::string(name).rfind("virt", 0) == 0;
    more.insert(more.end(), {"--dtb", std::string("TREE:") + name, "--dtb-addr", virt ? "0x48000000" : boot::dtb_addr});
    return more;
  };
  const std::vector<std::string> virt = {"--platform", "qemu-virt"};
  return {
      {"s32g_tree_el2", "s32g", {}, tree, "kernel"},
      {"s32g_tree_el3", "s32g", {}, with_tree({"--el", "3"}), "kernel"},
      {"s32g_tree_el1_restart", "s32g", {}, with_tree({"--el", "1"}), "panic"},
      {"s32g_tree_el1_key_resets", "s32g", {}, with_tree({"--el", "1", "--keys", "\\r"}), "reset"},
      {"s32g_uefi_acpi_both", "s32g", {"--loader-cmdline", s32g_mem}, {"--acpi", "both"}, "kernel"},
      {"s32g_uefi_acpi_none", "s32g", {"--loader-cmdline", s32g_mem}, {"--acpi", "none"}, "kernel"},
      {"s32g_uefi_ram_from_firmware", "s32g", {}, {}, "kernel", {}, "", from_firmware},
      {"s32g_uefi_tpm", "s32g", {"--loader-cmdline", s32g_mem}, {"--tpm"}, "kernel"},
      {"virt_uefi_tpm", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {"--tpm"}, "kernel",
       {}, "", virt_uefi},
      {"s32g_wait_with_key", "s32g", {"--loader-cmdline", std::string(s32g_mem) + " -wait"}, {"--keys", "x"},
       "kernel"},
      {"s32g_wait_without_key", "s32g", {"--loader-cmdline", std::string(s32g_mem) + " -wait"}, {}, "hang"},
      {"s32g_noserial", "s32g", {"--loader-cmdline", std::string(s32g_mem) + " -noserial"}, {}, "kernel"},
      {"s32g_presetmem", "s32g",
       {"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=256M@0x80000000 -presetmem=0x5a"},
       {"--ram", "0x80000000:256M", "--load-addr", "0x8c000000"}, "kernel"},
      {"s32g_sysreg_override", "s32g", {}, with_tree({"--sysreg", "MIDR_EL1=0x411fd070"}), "kernel"},
      {"s32g_no_roottask", "s32g", {"--no-roottask"}, tree, "kernel"},
      {"s32g_too_many_modules", "s32g", {"--extra-modules", "110"}, tree, "panic"},
      {"s32g_many_modules_uefi", "s32g", {"--extra-modules", "110", "--loader-cmdline", s32g_mem}, {}, "kernel"},
      {"virt_uefi_el2", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {}, "kernel", {}, "",
       virt_uefi},
      {"virt_uefi_el1_restart", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
       {"--el", "1"}, "panic", {}, "", virt_uefi},
      {"virt_uefi_el1_key_resets", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
       {"--el", "1", "--keys", "\\r"}, "reset", {}, "", virt_uefi},
      {"virt_uefi_el3", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {"--el", "3"},
       "kernel", {}, "", virt_uefi},
      {"virt_firmware_uboot", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
       {"--firmware", "uboot"}, "kernel", {}, "", virt_uefi},
      {"virt_firmware_uboot_tree_ram", "qemu-virt", {"--platform", "qemu-virt"}, {"--firmware", "uboot"}, "kernel",
       {}, "", from_firmware},
      {"s32g_firmware_none", "s32g", {"--loader-cmdline", s32g_mem}, {"--firmware", "none"}, "kernel"},
      {"virt_uefi_acpi_1", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {"--acpi", "1"},
       "kernel", {}, "", virt_uefi},
      // The direct entry with other trees.
      {"virt_tree_el2", "qemu-virt", virt, other_tree("virt"), "kernel"},
      {"virt_tree_el3", "qemu-virt", virt, other_tree("virt", {"--el", "3"}), "kernel"},
      {"virt_tree_el1_psci_hvc_resets", "qemu-virt", virt, other_tree("virt", {"--el", "1", "--keys", "\\r"}),
       "reset"},
      {"virt_tree_firmware_psci", "qemu-virt", virt, other_tree("virt_firmware_psci"), "kernel"},
      {"virt_tree_el1_psci_smc_resets", "qemu-virt", virt,
       other_tree("virt_firmware_psci", {"--el", "1", "--keys", "\\r"}), "reset"},
      {"virt_tree_el1_no_psci_spins", "qemu-virt", virt,
       other_tree("virt_no_psci", {"--el", "1", "--keys", "\\r"}), "hang"},
      {"virt_tree_mem_option", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
       other_tree("virt"), "kernel"},
      {"virt_tree_ram_across_4g", "qemu-virt", virt, other_tree("virt_4g", {"--ram", "0x40000000:4G"}), "kernel"},
      {"s32g_tree_overlapping_memory", "s32g", {}, other_tree("s32g_overlapping_memory"), "kernel"},
      {"s32g_tree_two_banks", "s32g", {},
       other_tree("s32g_two_banks", {"--ram", "0x80000000:2G", "--ram", "0x880000000:2G"}), "kernel"},
      {"s32g_mem_beyond_pa", "s32g",
       {"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=256M@0x80000000 -mem=1M@0x10000000000 -presetmem=0x5a"},
       {"--ram", "0x80000000:256M", "--load-addr", "0x8c000000"}, "kernel", {},
       "  WARNING: ignoring '-mem=1M@0x10000000000': RAM beyond the processor's 40-bit physical addresses\r\n"},
      {"s32g_tree_ram_beyond_pa", "s32g", {}, other_tree("s32g_ram_beyond_pa"), "kernel", {},
       "DT[memory@10000000000]: Skipping reg entry 0: RAM beyond the processor's 40-bit physical addresses.\r\n"},
      {"s32g_tree_bus_cells", "s32g", {}, other_tree("s32g_bus_cells"), "kernel", {},
       "DT[memory@0]: Skipping reg entry 1: size 0.\r\n"},
      {"s32g_tree_mem_option_disagrees", "s32g",
       {"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=1G@0x80000000"}, tree, "kernel"},
      {"s32g_tree_no_memory", "s32g", {}, other_tree("s32g_no_memory"), "panic", {}, "  Total RAM: 0MB\r\n",
       {"  Caches stay off \\(no RAM\\): running uncached\\."}},
      {"s32g_tree_damaged", "s32g", {}, other_tree("damaged"), "panic", {}, "DT: FDT sanity check failed"},
      // Boots that stop before the kernel, on systems qvimage builds from
      // the programs above.
      {"s32g_kernel_entry_outside", "s32g", {}, {}, "panic",
       {"--loader-cmdline", s32g_mem, "--kernel", "@kernel_entry_outside", "--pager", "@pager", "--roottask", "@task"},
       "kernel entry at fcfffffe400000 lies outside the loaded kernel"},
      {"s32g_no_kernel", "s32g", {}, {}, "panic",
       {"--loader-cmdline", s32g_mem, "--kernel", "@kernel", "--attr", "nodes=1", "--pager", "@pager", "--roottask",
        "@task"},
       "\r\nNo kernel module available\r\n"},
      {"s32g_bad_elf_kernel", "s32g", {}, {}, "panic",
       {"--loader-cmdline", s32g_mem, "--kernel", "@notelf", "--pager", "@pager", "--roottask", "@task"},
       "Could not gather load section infos (no ELF executable)\r\n"},
      {"s32g_bad_elf_kernel_tree", "s32g", {}, tree, "panic",
       {"--kernel", "@notelf", "--pager", "@pager", "--roottask", "@task"},
       "Could not gather load section infos (no ELF executable)\r\n"},
      {"s32g_overlap", "s32g", {}, {}, "panic",
       {"--loader-cmdline", s32g_mem, "--kernel", "@kernel", "--pager", "@pager", "--roottask", "@over_pager"},
       "\r\nregion overlap\r\n"},
      {"virt_bad_elf_kernel", "qemu-virt", {}, {}, "panic",
       {"--loader-cmdline", virt_mem, "--kernel", "@notelf", "--pager", "@pager", "--roottask", "@task"},
       "Could not gather load section infos (no ELF executable)\r\n", virt_uefi},
      // The example system compressed: its modules decoded where they are
      // placed, under UEFI and at the direct entry; a compressed program
      // scanned before placement.
      {"s32g_compressed_uefi", "s32g", {"--loader-cmdline", s32g_mem}, {}, "kernel", {}, "  decoding module 00 ",
       {}, {"--compress", "lz4"}},
      {"s32g_compressed_tree", "s32g", {}, tree, "kernel", {}, "  decoding module 00 ", {}, {"--compress", "lz4:12"}},
      {"virt_compressed_uefi", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {}, "kernel",
       {}, "  decoding module 00 ", virt_uefi, {"--compress", "lz4"}},
      {"virt_compressed_tree", "qemu-virt", virt, other_tree("virt"), "kernel", {}, "  decoding module 00 ", {},
       {"--compress", "lz4:1"}},
      {"s32g_compressed_no_room", "s32g", {"--loader-cmdline", "bootstrap -modaddr 0x7ff00000 -mem=2G@0x80000000"},
       tree, "panic", {}, "fatal: could not find free RAM region for modules", {}, {"--compress", "lz4"}},
      // The boards have one node: a root pager and task for node 1 are
      // passed over in both engines.
      {"s32g_second_node_modules", "s32g", {}, {}, "kernel",
       {"--loader-cmdline", s32g_mem, "--kernel", "@kernel", "--pager", "@pager", "--roottask", "@task", "--pager",
        "@pager_node1", "--attr", "nodes=1", "--roottask", "@task_node1", "--attr", "nodes=1"},
       "  Starting kernel "},
  };
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class Twin_binary : public ::testing::TestWithParam<Scenario> {};

TEST_P(Twin_binary, ReportsAreEqual) {
  const Scenario &s = GetParam();
  const std::string stub = std::string(s.platform) == "s32g" ? QV_STUB_S32G : QV_STUB_QEMU_VIRT;
  if (!exists(stub)) GTEST_SKIP() << "no target loader stub at " << stub << " (make targets builds it)";
  std::string img =
      s.modules.empty() ? boot::image_on_stub(stub, s.example, true, build_options(s)) : own_image(stub, s);
  std::vector<std::string> args = {img};
  for (const std::string &a : s.qvsim) args.push_back(a.rfind("TREE", 0) == 0 ? tree_file(a) : a);
  std::vector<std::string> twin = args, binary = args;
  twin.insert(twin.end(), {"--engine", "host"});
  binary.insert(binary.end(), {"--engine", "exec"});
  boot::Result t = boot::qvsim(twin), b = boot::qvsim(binary);
  ASSERT_FALSE(t.report.is_null()) << t.errors;
  ASSERT_FALSE(b.report.is_null()) << b.errors;
  EXPECT_EQ(t.report["end"], s.end) << t.report["reason"];
  EXPECT_NE(t.console.find(s.shows), std::string::npos) << t.console;
  EXPECT_EQ(t.status, b.status);
  EXPECT_EQ(boot::twin_binary_difference(t.report, b.report), "");

  // Line by line the loader's own texts, in the order of the boot, with the
  // lists and entries of the report (tests/support/loader_console.py).
  const std::string console = boot::scratch("console.txt"), report = boot::scratch("report.json");
  qvtest::write_bytes(console, std::vector<uint8_t>(t.console.begin(), t.console.end()));
  const std::string json_text = t.report.dump();
  qvtest::write_bytes(report, std::vector<uint8_t>(json_text.begin(), json_text.end()));
  std::string cmd = "python3 " + qvtest::sh_quote(std::string(QV_SOURCE_ROOT) + "/tests/support/loader_console.py") +
                    " " + qvtest::sh_quote(console) + " --report " + qvtest::sh_quote(report);
  for (const std::string &a : s.also) cmd += " --allow " + qvtest::sh_quote(a);
  qvtest::Run_result c = qvtest::run_command(cmd);
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Twin_binary, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

// The modules' attribute blocks lie behind the strings and are read again
// after the modules have moved (the root pager and root task of each node
// are chosen then): ".modinfo" reaches to the end of the last block, so
// that nothing is placed over them. Here a root task for node 1 whose block
// runs into the next page, and a module address right at that page: the
// modules may not move there, and node 0 still gets its own root task.
TEST(Module_information, AttributeBlocksStayWhereTheyAreUntilTheKernelStarts) {
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  auto image = [](const std::string &loader_cmdline) {
    return boot::qvimage_build({"--stub", QV_STUB_S32G, "--platform", "s32g", "--no-board-checks", "--loader-cmdline",
                                loader_cmdline, "--kernel", own_file("kernel"), "--pager", own_file("pager"),
                                "--roottask", own_file("task_node1"), "--attr", "pad=" + std::string(4096, 'p'),
                                "--attr", "nodes=1", "--roottask", own_file("task")});
  };
  // The same layout with and without the address: the option's value has
  // eight digits either way.
  const std::string mem = "bootstrap -mem=2G@0x80000000 -modaddr ";
  boot::Result first = boot::qvsim({image(mem + "0x01100000")});
  ASSERT_EQ(first.status, 0) << first.errors << first.console;
  uint64_t info_end = 0;
  for (const nlohmann::json &r : first.report["regions"])
    if (r["raw_name"] == ".modinfo") info_end = boot::num(r["end"]);
  ASSERT_NE(info_end, 0u) << first.report["regions"].dump();
  // The page the last attribute block ends in, as an offset from the RAM
  // base that "-modaddr" counts from.
  char modaddr[32];
  snprintf(modaddr, sizeof modaddr, "0x%08llx", (unsigned long long)((info_end & ~0xfffull) - 0x80200000));
  const std::string img = image(mem + modaddr);
  for (const char *engine : {"host", "exec"}) {
    SCOPED_TRACE(engine);
    boot::Result r = boot::qvsim({img, "--engine", engine});
    EXPECT_EQ(r.report["end"], "kernel") << r.report["reason"] << r.console;
    EXPECT_NE(r.console.find("  Loading task\r\n"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("  Loading task_node1"), std::string::npos) << r.console;
    for (const nlohmann::json &reg : r.report["regions"]) {
      if (reg["raw_name"] == ".modinfo") {
        EXPECT_EQ(boot::num(reg["end"]), info_end);
      }
    }
  }
}

// A damaged frame stops both engines alike, with the module and where in
// its frame: the last byte of the root pager's content checksum changed.
TEST(Compressed_modules, ADamagedFrameStopsBothEnginesAlike) {
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  const std::string built =
      boot::qvimage_build({"--stub", QV_STUB_S32G, "--platform", "s32g", "--loader-cmdline", s32g_mem, "--compress",
                           "lz4", "--kernel", own_file("kernel"), "--pager", own_file("pager"), "--roottask",
                           own_file("task")});
  std::vector<uint8_t> bytes = qvtest::read_bytes(built);
  const bimg::Parsed_image parsed = bimg::parse_image(bytes);
  const bimg::Parsed_module &pager = parsed.modules.at(1);
  ASSERT_EQ(pager.compression, bimg::Compression_lz4);
  bytes[pager.data + pager.size - 1] ^= 0x10;
  const std::string img = boot::scratch("damaged-frame.efi");
  qvtest::write_bytes(img, bytes);
  boot::Result t = boot::qvsim({img, "--engine", "host"}), b = boot::qvsim({img, "--engine", "exec"});
  ASSERT_FALSE(t.report.is_null()) << t.errors;
  EXPECT_EQ(t.report["end"], "panic");
  const std::string want = "module pager: damaged LZ4 frame at offset " + bimg::hex(pager.size - 4) +
                           ": content checksum does not match\r\n";
  EXPECT_NE(t.console.find(want), std::string::npos) << t.console;
  EXPECT_EQ(t.status, b.status);
  EXPECT_EQ(boot::twin_binary_difference(t.report, b.report), "");
}

// The image of the first report: the S32G stub in an image for QEMU's virt
// machine (which qvimage now refuses by itself). The twin, built for the image's platform, would boot it; the
// binary waits for a console that is not there, as on the machine.
TEST(Wrong_stub, HangsLikeOnTheMachine) {
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  // qvimage refuses to build it unless told not to check the board.
  std::string img =
      boot::image_on_stub(QV_STUB_S32G, {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, false);
  boot::Result r = boot::qvsim({img, "--timeout", "2"});
  ASSERT_FALSE(r.report.is_null()) << r.errors;
  EXPECT_EQ(r.status, 4) << r.errors;   // a hang
  EXPECT_EQ(r.report["end"], "hang");
  EXPECT_EQ(r.report["entry"], "0x0");
  EXPECT_EQ(r.console, "EFI Qv::Bootstrap\r\n\r");
}

// The S32G stub with bytes of its boot record changed (at offset at in
// the record, little-endian); its path.
std::string stub_with_record_field(unsigned at, uint64_t value, unsigned width) {
  std::vector<uint8_t> stub = qvtest::read_bytes(QV_STUB_S32G);
  const std::string marker = "<< Qv loader boot record >>";
  const auto found = std::search(stub.begin(), stub.end(), marker.begin(), marker.end());
  EXPECT_NE(found, stub.end());
  EXPECT_EQ(std::search(found + 1, stub.end(), marker.begin(), marker.end()), stub.end());
  for (unsigned i = 0; found != stub.end() && i < width; ++i) found[at + i] = uint8_t(value >> (8 * i));
  const std::string path = boot::scratch("record.efi");
  qvtest::write_bytes(path, stub);
  return path;
}

// The binary's region lists come through its boot record alone: with the
// record's version changed in the stub, the loader boots as before and the
// report's lists are empty.
TEST(Boot_record, CarriesTheBinarysLists) {
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  const std::string changed = stub_with_record_field(0x20, 2, 4);   // the version
  boot::Result sound = boot::qvsim({boot::image_on_stub(QV_STUB_S32G), "--engine", "exec"});
  boot::Result other = boot::qvsim({boot::image_on_stub(changed), "--engine", "exec"});
  ASSERT_FALSE(sound.report.is_null()) << sound.errors;
  ASSERT_FALSE(other.report.is_null()) << other.errors;
  EXPECT_EQ(sound.report["end"], "kernel") << sound.report["reason"];
  EXPECT_EQ(other.console, sound.console);
  EXPECT_FALSE(sound.report["ram"].empty());
  EXPECT_FALSE(sound.report["regions"].empty());
  EXPECT_EQ(other.report["ram"], nlohmann::json::array());
  EXPECT_EQ(other.report["regions"], nlohmann::json::array());
}

// The exec engine knows the restart path by the place the record names,
// not by what the console shows: a kernel refused at EL1 waits for a key
// on the restart path (a panic once none is left); with the record's
// restart entry pointing at bytes the loader never runs instead (the arm64
// image header's size field), the same wait is one for input in the middle
// of a boot (a hang).
TEST(Boot_record, NamesTheRestartPath) {
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  const std::string changed = stub_with_record_field(0x30, 0x10, 8);   // the restart path
  const std::vector<std::string> args = {"--engine", "exec", "--el", "1", "--dtb", boot::board_dtb(), "--dtb-addr",
                                         boot::dtb_addr};
  std::vector<std::string> a = {boot::image_on_stub(QV_STUB_S32G, {}, true, boot::direct_entry_build)},
                           b = {boot::image_on_stub(changed, {}, true, boot::direct_entry_build)};
  a.insert(a.end(), args.begin(), args.end());
  b.insert(b.end(), args.begin(), args.end());
  boot::Result sound = boot::qvsim(a), other = boot::qvsim(b);
  ASSERT_FALSE(sound.report.is_null()) << sound.errors;
  ASSERT_FALSE(other.report.is_null()) << other.errors;
  EXPECT_EQ(sound.report["end"], "panic") << sound.report["reason"];
  EXPECT_NE(sound.console.find("Key press reboots..."), std::string::npos) << sound.console;
  EXPECT_EQ(other.console, sound.console);
  EXPECT_EQ(other.report["end"], "hang");
  EXPECT_EQ(other.report["reason"], "waiting for console input, none queued");
}

} // namespace
