// Boards nobody watches: "-onfail=" on each kind of stop and "-tries="
// counting across runs with qvsim's variable store (--vars). Every boot
// runs in both engines, the board's own binary and the host twin, and the
// two reports must be equal field by field, console included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

namespace {

using nlohmann::json;

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using qvtest::contains;

std::string read_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const char *const s32g_mem = "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000";
const char *const virt_mem = "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000";

std::string stub_of(const std::string &platform) {
  return platform == "s32g" ? QV_STUB_S32G : QV_STUB_QEMU_VIRT;
}

// The example system on the target stub with this loader command line;
// built even where qvimage's checks know the loader will stop (too many
// modules): the loader's stops are what these runs are about.
// direct: with the arm64 image header the direct entry starts it by.
std::string image(const std::string &platform, const std::string &cmdline, std::vector<std::string> more = {},
                  bool direct = false) {
  std::vector<std::string> a = {"--platform", platform, "--loader-cmdline", cmdline};
  a.insert(a.end(), more.begin(), more.end());
  return boot::image_on_stub(stub_of(platform), a, false,
                             direct ? boot::direct_entry_build : std::vector<std::string>{});
}

bool through_tree(const std::vector<std::string> &qvsim_args) {
  return std::find(qvsim_args.begin(), qvsim_args.end(), "TREE") != qvsim_args.end();
}

// One boot in both engines; the twin's result (the binary's is equal to it).
boot::Result both_engines(std::vector<std::string> args, const std::string &vars_twin = "",
                          const std::string &vars_binary = "") {
  std::vector<std::string> twin = args, binary = args;
  twin.insert(twin.end(), {"--engine", "host"});
  binary.insert(binary.end(), {"--engine", "exec"});
  if (!vars_twin.empty()) twin.insert(twin.end(), {"--vars", vars_twin});
  if (!vars_binary.empty()) binary.insert(binary.end(), {"--vars", vars_binary});
  boot::Result t = boot::qvsim(twin), b = boot::qvsim(binary);
  EXPECT_FALSE(t.report.is_null()) << t.errors;
  EXPECT_FALSE(b.report.is_null()) << b.errors;
  EXPECT_EQ(t.status, b.status) << t.errors << b.errors;
  EXPECT_EQ(boot::twin_binary_difference(t.report, b.report), "");
  return t;
}

// ---- "-onfail=" on each kind of stop ----------------------------------------------

struct Stop {
  const char *name;
  const char *platform;
  std::string cmdline;                // the loader command line
  std::vector<std::string> example;   // further qvexample arguments
  std::vector<std::string> qvsim;     // further qvsim arguments ("TREE": the board's tree)
  const char *end;
  int status;
  const char *message;   // the stop's message: on the console, and the exit data of "exit"
  const char *tail;      // how the console ends
};

const char *const returning = "\r\n\r\nReturning to the firmware.\r\n";
const char *const rebooting = "\r\n\r\nRebooting.\r\n\r\n";
const char *const waiting = "\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\n";

std::vector<Stop> stops() {
  const std::string virt = virt_mem, s32g = s32g_mem;
  const char *el = "Kernel requires EL2 (virtualization) but running in EL1.";
  const char *asserted = "loader/startup.cpp:";
  // 18 + 111 modules: 129 entries, one more than the block holds.
  const std::vector<std::string> too_many = {"--extra-modules", "111"};
  // The module area 4 KiB below the end of RAM: the modules do not fit.
  const std::string no_room = "bootstrap -modaddr 0x7fdff000 -mem=2G@0x80000000";
  return {
      // A panic (the exception-level refusal).
      {"panic_exit", "qemu-virt", virt + " -onfail=exit", {}, {"--el", "1"}, "exit", 6, el, returning},
      {"panic_reset", "qemu-virt", virt + " -onfail=reset", {}, {"--el", "1"}, "reset", 1, el, rebooting},
      {"panic_as_ever", "qemu-virt", virt, {}, {"--el", "1"}, "panic", 1, el, waiting},
      // An assertion: its line is the exit data.
      {"assertion_exit", "s32g", s32g + " -onfail=exit", too_many, {}, "exit", 6, asserted, returning},
      {"assertion_reset", "s32g", s32g + " -onfail=reset", too_many, {}, "reset", 1, asserted, rebooting},
      // The placement's own stop, which has no panic message.
      {"no_room_exit",
       "s32g",
       no_room + " -onfail=exit",
       {},
       {},
       "exit",
       6,
       "fatal: could not find free RAM region",
       returning},
      // The direct entry has no firmware to return to: "exit" resets.
      {"direct_exit_resets",
       "s32g",
       "bootstrap -onfail=exit",
       {},
       {"TREE", "--el", "1"},
       "reset",
       1,
       el,
       rebooting},
      // A value the option does not take: a warning, and the stop as ever.
      {"unknown_value",
       "qemu-virt",
       virt + " -onfail=later",
       {},
       {"--el", "1"},
       "panic",
       1,
       "  WARNING: ignoring '-onfail=later': -onfail= takes exit or reset",
       waiting},
  };
}

void PrintTo(const Stop &s, std::ostream *os) { *os << s.name; }

class Onfail : public ::testing::TestWithParam<Stop> {};

TEST_P(Onfail, EndsAsAskedInBothEngines) {
  const Stop &s = GetParam();
  if (!exists(stub_of(s.platform))) GTEST_SKIP() << "no target loader stub (make targets builds it)";
  std::vector<std::string> args = {image(s.platform, s.cmdline, s.example, through_tree(s.qvsim))};
  for (const std::string &a : s.qvsim) {
    if (a == "TREE")
      args.insert(args.end(), {"--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
    else
      args.push_back(a);
  }
  boot::Result r = both_engines(args);
  ASSERT_FALSE(r.report.is_null());
  EXPECT_EQ(r.report["end"], s.end) << r.report["reason"];
  EXPECT_EQ(r.status, s.status);
  EXPECT_TRUE(contains(r.console, s.message)) << r.console;
  EXPECT_TRUE(ends_with(r.console, s.tail))
      << json(r.console.substr(r.console.size() > 200 ? r.console.size() - 200 : 0));
  EXPECT_FALSE(contains(r.console, "Key press reboots") && std::string(s.tail) != waiting) << r.console;
  if (std::string(s.end) == "exit") {
    EXPECT_EQ(r.report["exit"]["status"], "0x8000000000000001");   // EFI_LOAD_ERROR
    const std::string data = r.report["exit"]["exit_data"];
    if (std::string(s.name) == "no_room_exit")
      EXPECT_EQ(data, "qvboot: boot failed");   // nothing to quote: the details are on the console
    else
      EXPECT_TRUE(data.rfind(s.message, 0) == 0 ||
                  contains(data, "Assertion `mbi->mods_count <= 128' failed."))
          << data;
  } else {
    EXPECT_FALSE(r.report.contains("exit"));
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, Onfail, ::testing::ValuesIn(stops()),
                         [](const ::testing::TestParamInfo<Stop> &i) { return std::string(i.param.name); });

// ---- "-tries=" across runs ------------------------------------------------------------

// A fresh pair of store files, one per engine (neither exists yet).
struct Stores {
  std::string twin, binary;
  explicit Stores(const std::string &name)
      : twin(boot::scratch(name + "-twin.json")), binary(boot::scratch(name + "-binary.json")) {}
};

boot::Result boot_with(const std::string &img, const Stores &v, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {img};
  a.insert(a.end(), more.begin(), more.end());
  return both_engines(a, v.twin, v.binary);
}

// What the booted system does when it has come up: the slot's variable
// deleted from the store (efivarfs: rm; U-Boot: env set -e NAME).
void mark_success(const std::string &store, const std::string &slot) {
  json doc = json::parse(read_text(store));
  json kept = json::array();
  for (const json &v : doc["variables"])
    if (v["name"] != "QvbootTries-" + slot) kept.push_back(v);
  doc["variables"] = kept;
  std::ofstream(store) << doc.dump(2);
}

TEST(Tries, CountsAcrossRunsRefusesTheUsedUpSlotAndStartsAgainAfterSuccess) {
  if (!exists(QV_STUB_QEMU_VIRT)) GTEST_SKIP() << "no target loader stub (make targets builds it)";
  const std::string a = image("qemu-virt", std::string(virt_mem) + " -tries=2 -slot=a");
  Stores v("tries");
  for (unsigned n = 1; n <= 2; ++n) {
    boot::Result r = boot_with(a, v);
    EXPECT_EQ(r.report["end"], "kernel") << r.report["reason"];
    EXPECT_TRUE(contains(r.console, "  Slot a: try " + std::to_string(n) + " of 2\r\n")) << r.console;
    EXPECT_EQ(r.report["tries"], json({{"a", n}}));
  }
  // The third boot: no kernel marked success, so the slot is refused and
  // (without "-onfail=") the loader returns to the firmware.
  boot::Result r = boot_with(a, v);
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.report["end"], "exit");
  EXPECT_TRUE(ends_with(r.console, std::string("slot a: 2 tries used, not booting it") + returning))
      << r.console;
  EXPECT_FALSE(contains(r.console, "  Moving up to")) << r.console;
  EXPECT_EQ(r.report["exit"]["exit_data"], "slot a: 2 tries used, not booting it");
  EXPECT_EQ(r.report["tries"], json({{"a", 2}}));

  // The store as written: the count under qvboot's GUID, non-volatile
  // and visible at run time.
  json doc = json::parse(read_text(v.binary));
  ASSERT_EQ(doc["variables"].size(), 1u);
  EXPECT_EQ(doc["variables"][0],
            json({{"guid", "c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47"},
                  {"name", "QvbootTries-a"},
                  {"attributes", 7},
                  {"data", "02000000"}}));

  // Once the system has marked success, the slot boots again.
  mark_success(v.twin, "a");
  mark_success(v.binary, "a");
  r = boot_with(a, v);
  EXPECT_EQ(r.report["end"], "kernel") << r.report["reason"];
  EXPECT_TRUE(contains(r.console, "  Slot a: try 1 of 2\r\n")) << r.console;
}

TEST(Tries, TwoSlotsCountSeparatelyAndOnfailResetDecidesARefusal) {
  if (!exists(QV_STUB_QEMU_VIRT)) GTEST_SKIP() << "no target loader stub (make targets builds it)";
  const std::string a = image("qemu-virt", std::string(virt_mem) + " -tries=1 -slot=a -onfail=reset");
  const std::string b = image("qemu-virt", std::string(virt_mem) + " -slot=b.2 -tries=3");
  Stores v("slots");
  EXPECT_EQ(boot_with(a, v).report["end"], "kernel");
  EXPECT_EQ(boot_with(b, v).report["end"], "kernel");
  boot::Result r = boot_with(a, v);
  EXPECT_EQ(r.report["end"], "reset") << r.report["reason"];
  EXPECT_TRUE(ends_with(r.console, std::string("slot a: 1 tries used, not booting it") + rebooting))
      << r.console;
  EXPECT_EQ(r.report["tries"], json({{"a", 1}, {"b.2", 1}}));
}

// Counting that cannot work boots the slot uncounted and says why.
struct Uncounted {
  const char *name;
  const char *platform;
  std::string cmdline;
  std::vector<std::string> qvsim;
  const char *warning;
};

std::vector<Uncounted> uncounted() {
  const std::string virt = virt_mem;
  return {
      {"no_slot",
       "qemu-virt",
       virt + " -tries=2",
       {},
       "  WARNING: -tries=2 needs -slot=NAME (1 to 32 of A-Z a-z 0-9 . _ -): boots are not counted\r\n"},
      {"bad_slot_name",
       "qemu-virt",
       virt + " -tries=2 -slot=a/b",
       {},
       "  WARNING: -tries=2 needs -slot=NAME (1 to 32 of A-Z a-z 0-9 . _ -): boots are not counted\r\n"},
      {"zero_tries",
       "qemu-virt",
       virt + " -tries=0 -slot=a",
       {},
       "  WARNING: ignoring '-tries=0': -tries= takes a number of tries from 1 on\r\n"},
      {"not_a_number",
       "qemu-virt",
       virt + " -tries=2x -slot=a",
       {},
       "  WARNING: ignoring '-tries=2x': -tries= takes a number of tries from 1 on\r\n"},
      {"store_refuses",
       "qemu-virt",
       virt + " -tries=2 -slot=a",
       {"--fault", "set-variable-error"},
       "  WARNING: slot a: this boot cannot be counted (status 0x8000000000000007): booting it "
       "uncounted\r\n"},
      {"direct_entry",
       "s32g",
       "bootstrap -tries=2 -slot=a",
       {"TREE"},
       "  WARNING: slot a: no UEFI variables without firmware: boots are not counted\r\n"},
  };
}

void PrintTo(const Uncounted &u, std::ostream *os) { *os << u.name; }

class Tries_uncounted : public ::testing::TestWithParam<Uncounted> {};

TEST_P(Tries_uncounted, BootsAndSaysWhy) {
  const Uncounted &u = GetParam();
  if (!exists(stub_of(u.platform))) GTEST_SKIP() << "no target loader stub (make targets builds it)";
  std::vector<std::string> args = {image(u.platform, u.cmdline, {}, through_tree(u.qvsim))};
  for (const std::string &a : u.qvsim) {
    if (a == "TREE")
      args.insert(args.end(), {"--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
    else
      args.push_back(a);
  }
  Stores v(std::string("uncounted-") + u.name);
  boot::Result r = both_engines(args, v.twin, v.binary);
  EXPECT_EQ(r.report["end"], "kernel") << r.report["reason"];
  EXPECT_TRUE(contains(r.console, u.warning)) << r.console;
  EXPECT_FALSE(r.report.contains("tries"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Tries_uncounted, ::testing::ValuesIn(uncounted()),
                         [](const ::testing::TestParamInfo<Uncounted> &i) {
                           return std::string(i.param.name);
                         });

// A count of another size than the documented four bytes is not trusted.
TEST(Tries, AValueOfAnotherSizeCountsFromZero) {
  if (!exists(QV_STUB_QEMU_VIRT)) GTEST_SKIP() << "no target loader stub (make targets builds it)";
  const std::string a = image("qemu-virt", std::string(virt_mem) + " -tries=2 -slot=a");
  Stores v("odd-size");
  const std::string store = R"({"variables": [{"guid": "c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47",
      "name": "QvbootTries-a", "attributes": 7, "data": "0500"}]})";
  std::ofstream(v.twin) << store;
  std::ofstream(v.binary) << store;
  boot::Result r = boot_with(a, v);
  EXPECT_EQ(r.report["end"], "kernel");
  EXPECT_TRUE(contains(r.console,
                       "  WARNING: slot a: its try count holds 2 bytes, not 4: counted from 0\r\n"
                       "  Slot a: try 1 of 2\r\n"))
      << r.console;
  EXPECT_EQ(r.report["tries"], json({{"a", 1}}));
}

TEST(Tries, AStoreFileThatIsNoStoreIsAnInputError) {
  const std::string bad = boot::scratch("not-a-store.json");
  // A firmware's store holds one variable of a GUID and name: a file with
  // two could make the report's count another than the one the boot kept.
  const std::string twice = R"({"variables": [{"guid": "c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47",
      "name": "QvbootTries-a", "attributes": 7, "data": "01000000"}, {"guid": "C2E30E1C-1BA9-47D0-BCB2-735C56AC2B47",
      "name": "QvbootTries-a", "attributes": 7, "data": "00000000"}]})";
  const struct {
    std::string file, says;
  } cases[] = {
      {"{\"variables\": [{\"guid\": \"nope\"}]}", "variable 0: no \"guid\" in the form"},
      {twice, "variable 1: \"QvbootTries-a\" of GUID c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47 is variable 0 again"},
  };
  for (const auto &c : cases) {
    std::ofstream(bad) << c.file;
    boot::Plain_run r = boot::qvsim_plain({boot::image(), "--vars", bad, "--quiet"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "--vars " + bad + ": " + c.says)) << r.err;
    EXPECT_EQ(read_text(bad), c.file);   // left as it was
  }
}

}   // namespace
