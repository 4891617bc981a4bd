// The board's own binary against the host twin: each scenario boots one
// image built on the target build's loader stub in both engines, and the
// reports must be equal field by field, console included: nothing is
// normalised. The banner's build line is equal too, as the Makefile gives
// the host and the target trees one SOURCE_DATE_EPOCH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/sim/boot_runner.h"
#include "tests/support/elf_writer.h"
#include "tests/support/run_tool.h"

namespace {

using nlohmann::json;

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The first field where two reports differ, as a path, for the message.
std::string first_difference(const json &a, const json &b, const std::string &at = "") {
  if (a.type() != b.type()) return at + " (type)";
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key())) return at + "/" + it.key() + " (missing)";
      std::string d = first_difference(it.value(), b[it.key()], at + "/" + it.key());
      if (!d.empty()) return d;
    }
    return a.size() == b.size() ? "" : at + " (extra keys)";
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      std::string d = first_difference(a[i], b[i], at + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return a.size() == b.size() ? "" : at + " (length)";
  }
  if (a == b) return "";
  if (a.is_string() && a.get<std::string>().size() > 80) {   // the console: where it parts
    const std::string &x = a.get_ref<const std::string &>(), &y = b.get_ref<const std::string &>();
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    size_t from = i > 40 ? i - 40 : 0;
    return at + " at byte " + std::to_string(i) + ": " + json(x.substr(from, 80)).dump() + " vs " +
           json(y.substr(from, 80)).dump();
  }
  return at + ": " + a.dump() + " vs " + b.dump();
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
};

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

std::string own_image(const std::string &stub, const Scenario &s) {
  std::vector<std::string> a = {"--stub", stub, "--platform", s.platform, "--no-board-checks", "--build-host",
                                "example", "--build-name", "Example", "--build-user", "example"};
  for (const std::string &m : s.modules) a.push_back(m[0] == '@' ? own_file(m.substr(1)) : m);
  return boot::qvimage_build(a);
}

std::vector<Scenario> scenarios() {
  std::vector<std::string> tree = {"--dtb", "TREE", "--dtb-addr", boot::dtb_addr};
  auto with_tree = [&](std::vector<std::string> more) {
    more.insert(more.end(), tree.begin(), tree.end());
    return more;
  };
  return {
      {"s32g_tree_el2", "s32g", {}, tree, "kernel"},
      {"s32g_tree_el3", "s32g", {}, with_tree({"--el", "3"}), "kernel"},
      {"s32g_tree_el1_restart", "s32g", {}, with_tree({"--el", "1"}), "panic"},
      {"s32g_tree_el1_key_resets", "s32g", {}, with_tree({"--el", "1", "--keys", "\\r"}), "reset"},
      {"s32g_uefi_acpi_both", "s32g", {"--loader-cmdline", s32g_mem}, {"--acpi", "both"}, "kernel"},
      {"s32g_uefi_acpi_none", "s32g", {"--loader-cmdline", s32g_mem}, {"--acpi", "none"}, "kernel"},
      {"s32g_uefi_ram_from_firmware", "s32g", {}, {}, "kernel"},
      {"s32g_uefi_tpm", "s32g", {"--loader-cmdline", s32g_mem}, {"--tpm"}, "kernel"},
      {"virt_uefi_tpm", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {"--tpm"}, "kernel"},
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
      {"virt_uefi_el2", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {}, "kernel"},
      {"virt_uefi_el1_restart", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
       {"--el", "1"}, "panic"},
      {"virt_uefi_el1_key_resets", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
       {"--el", "1", "--keys", "\\r"}, "reset"},
      {"virt_uefi_el3", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {"--el", "3"},
       "kernel"},
      {"virt_firmware_uboot", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem},
       {"--firmware", "uboot"}, "kernel"},
      {"virt_firmware_uboot_tree_ram", "qemu-virt", {"--platform", "qemu-virt"}, {"--firmware", "uboot"}, "kernel"},
      {"s32g_firmware_none", "s32g", {"--loader-cmdline", s32g_mem}, {"--firmware", "none"}, "kernel"},
      {"virt_uefi_acpi_1", "qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", virt_mem}, {"--acpi", "1"},
       "kernel"},
      // Boots that stop before the kernel, on systems qvimage builds from
      // the programs above.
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
       "Could not gather load section infos (no ELF executable)\r\n"},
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
  std::string img = s.modules.empty() ? boot::image_on_stub(stub, s.example) : own_image(stub, s);
  std::vector<std::string> args = {img};
  for (const std::string &a : s.qvsim) args.push_back(a == "TREE" ? boot::board_dtb() : a);
  std::vector<std::string> twin = args, binary = args;
  twin.insert(twin.end(), {"--engine", "host"});
  binary.insert(binary.end(), {"--engine", "exec"});
  boot::Result t = boot::qvsim(twin), b = boot::qvsim(binary);
  ASSERT_FALSE(t.report.is_null()) << t.errors;
  ASSERT_FALSE(b.report.is_null()) << b.errors;
  EXPECT_EQ(t.report["end"], s.end) << t.report["reason"];
  EXPECT_NE(t.console.find(s.shows), std::string::npos) << t.console;
  EXPECT_EQ(t.status, b.status);
  EXPECT_EQ(first_difference(t.report, b.report), "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Twin_binary, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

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

} // namespace
