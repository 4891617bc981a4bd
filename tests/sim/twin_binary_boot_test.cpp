// The board's own binary against the host twin: each scenario boots one
// image built on the target build's loader stub in both engines, and the
// reports must be equal field by field. Only the banner's build line is
// normalised: the host and target trees are configured at different times
// and so stamp different dates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/sim/boot_runner.h"

namespace {

using nlohmann::json;

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

json normalised(json report) {
  static const std::regex build_line("  Build: #[^\r\n]*");
  report["console"] = std::regex_replace(report["console"].get<std::string>(), build_line, "  Build: #-");
  return report;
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
};

const char *const s32g_mem = "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000";
const char *const virt_mem = "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000";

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
  };
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class Twin_binary : public ::testing::TestWithParam<Scenario> {};

TEST_P(Twin_binary, ReportsAreEqual) {
  const Scenario &s = GetParam();
  const std::string stub = std::string(s.platform) == "s32g" ? QV_STUB_S32G : QV_STUB_QEMU_VIRT;
  if (!exists(stub)) GTEST_SKIP() << "no target loader stub at " << stub << " (make targets builds it)";
  std::string img = boot::image_on_stub(stub, s.example);
  std::vector<std::string> args = {img};
  for (const std::string &a : s.qvsim) args.push_back(a == "TREE" ? boot::board_dtb() : a);
  std::vector<std::string> twin = args, binary = args;
  twin.insert(twin.end(), {"--engine", "host"});
  binary.insert(binary.end(), {"--engine", "exec"});
  boot::Result t = boot::qvsim(twin), b = boot::qvsim(binary);
  ASSERT_FALSE(t.report.is_null()) << t.errors;
  ASSERT_FALSE(b.report.is_null()) << b.errors;
  EXPECT_EQ(t.report["end"], s.end) << t.report["reason"];
  EXPECT_EQ(t.status, b.status);
  EXPECT_EQ(first_difference(normalised(t.report), normalised(b.report)), "");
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
  EXPECT_EQ(r.status, 2) << r.errors;
  EXPECT_EQ(r.report["end"], "hang");
  EXPECT_EQ(r.report["entry"], "0x0");
  EXPECT_EQ(r.console, "EFI Qv::Bootstrap\r\n\r");
}

} // namespace
