// Boots that do not go as planned: a missing root task, too many modules
// for the module information block with the restart path after it, a
// kernel that needs EL2, the hints qvsim adds to the loader's stops, and
// qvsim's own input errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/sim/boot_runner.h"
#include "tests/support/elf_writer.h"
#include "tests/support/run_tool.h"

using boot::num;
using nlohmann::json;

namespace {

// Puts the image first, then the board's device tree with its address, then the options of the
// single test. The tree and its address travel as a pair because qvsim refuses one without the
// other.
std::vector<std::string> with_tree(const std::string &img, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {img, "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

using qvtest::contains;

} // namespace

// The boot must still finish with status 0. The root task's entry stays 0 on the console and in
// the report, while the entry of vigil0 is filled in as 0x80800040.
TEST(BootFailures, MissingRootTaskWarnsAndStillFillsThePages) {
  boot::Result r = boot::qvsim(with_tree(boot::image({"--no-roottask"})));
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_TRUE(contains(r.console, "  WARNING: No roottask module for node 0 -- setup might not boot!\r\n")) << r.console;
  EXPECT_TRUE(contains(r.console, "  Roottask config  node: 0   ip:00000000\r\n")) << r.console;
  EXPECT_TRUE(contains(r.console, "  Vigil0 config    node: 0   ip:80800040\r\n")) << r.console;
  ASSERT_EQ(r.report["kip"].size(), 1u);
  EXPECT_EQ(num(r.report["kip"][0]["roottask_entry"]), 0u);
  EXPECT_EQ(num(r.report["kip"][0]["vigil0_entry"]), 0x80800040u);
  EXPECT_EQ(num(r.report["kernel_options"][0]["flags"]), 0x700002u);
  EXPECT_EQ(r.report["mbi"]["mods_count"], 18);   // 17 modules and the tree
}

// Boots on both sides of the limit with the same 110 extra modules. The limit counts the tree as a
// module, so one more module in the example itself would make the first boot fail too.
TEST(BootFailures, ModuleInformationBlockLimit) {
  // 18 + 110 modules: 128 entries under the firmware; the tree makes 129.
  std::string fw = boot::image({"--extra-modules", "110", "--loader-cmdline", "bootstrap -mem=2G@0x80000000"});
  boot::Result ok = boot::qvsim({fw});
  ASSERT_EQ(ok.status, 0) << ok.errors << ok.console;
  EXPECT_EQ(ok.report["mbi"]["mods_count"], 128);

  std::string dt = boot::image({"--extra-modules", "110"});
  boot::Result over = boot::qvsim(with_tree(dt));
  EXPECT_EQ(over.status, 1) << over.errors;
  EXPECT_EQ(over.report["end"], "panic");
  EXPECT_TRUE(contains(over.console, ": Assertion `mbi->mods_count <= 128' failed.\r\nAssertion\r\n")) << over.console;
  // the restart path waits for a key; none is queued, so the run ends there
  const std::string tail = "\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\n";
  // Sizes are unsigned: with a console shorter than the tail the subtraction would wrap round and
  // substr would throw, so the length is asserted first.
  ASSERT_GE(over.console.size(), tail.size());
  EXPECT_EQ(over.console.substr(over.console.size() - tail.size()), tail);
  // The board is reset only after a key, so a run that ends waiting for one must show none of the
  // writes listed in the next test.
  EXPECT_TRUE(over.report["mmio_writes"].empty());
}

// The same panic, now with a key queued. qvsim gets the two characters backslash and r and decodes
// the escape itself. The run ends in "reset" instead of "panic", but the status is still 1.
TEST(BootFailures, KeyAfterAPanicResetsTheBoard) {
  boot::Result r = boot::qvsim(with_tree(boot::image({"--extra-modules", "110"}), {"--keys", "\\r"}));
  EXPECT_EQ(r.status, 1) << r.errors;
  EXPECT_EQ(r.report["end"], "reset");
  EXPECT_TRUE(contains(r.console, "Key press reboots...\x1b[m\r\nRebooting.\r\n\r\n")) << r.console;
  // The order matters: 0x40088000 is written twice, first with 0x5af0 and then with 0xa50f, so the
  // writes are compared by position.
  const struct { uint64_t addr; unsigned width; uint64_t value; } seq[] = {
      {0x40078018, 8, 0x0f}, {0x40088004, 32, 2}, {0x40088008, 32, 1}, {0x40088000, 32, 0x5af0}, {0x40088000, 32, 0xa50f}};
  const json &w = r.report["mmio_writes"];
  ASSERT_EQ(w.size(), 5u) << w.dump();
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(num(w[i]["address"]), seq[i].addr) << i;
    // The report gives widths as plain numbers but addresses and values as hex strings, so only
    // those go through num.
    EXPECT_EQ(w[i]["width"], seq[i].width) << i;
    EXPECT_EQ(num(w[i]["value"]), seq[i].value) << i;
  }
}

// The default example needs EL2: from EL1 it must stop with status 1, from EL3 it must reach the
// kernel. Built with --no-hyp it starts from EL1 too.
TEST(BootFailures, ExceptionLevelAgainstTheKernelsNeeds) {
  struct Case { std::vector<std::string> example; const char *el; int status; const char *text; };
  const Case cases[] = {
      {{}, "1", 1, "Kernel requires EL2 (virtualization) but running in EL1.\r\n"},
      {{}, "3", 0, "  Starting kernel "},
      {{"--no-hyp"}, "1", 0, "  Starting kernel "},
  };
  for (const Case &c : cases) {
    boot::Result r = boot::qvsim(with_tree(boot::image(c.example), {"--el", c.el}));
    EXPECT_EQ(r.status, c.status) << c.el << r.errors;
    EXPECT_TRUE(contains(r.console, c.text)) << c.el << r.console;
  }
}

// The loader's console ends in the panic message and the restart path; the
// hint for a person comes from qvsim, in the report and on stderr.
TEST(BootFailures, QvsimHintsAtWhatTheLoaderStoppedOn) {
  const std::string restart = "\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\n";
  struct Case {
    // A null panic marks a case that must boot and leave no hint; its hint is not read.
    const char *what, *panic, *hint;
    std::vector<std::string> args;
  };
  // The first two cases boot the same image and differ only in the fault: without a tree the
  // loader can still take its RAM from the firmware's memory map, until that fails as well.
  std::vector<Case> cases = {
      {"no RAM from anywhere", "This platform needs a device tree, please provide one.",
       "The loader found no RAM: give it with \"-mem=SIZE@BASE\" on the loader command line, or start it with a "
       "device tree (at the direct entry, or from a firmware that installs one or offers its memory map).",
       {boot::image(), "--fault", "memory-map-error"}},
      {"a kernel that works", nullptr, nullptr, {boot::image()}},
  };
  struct stat st;
  // The last case needs the S32G stub on disk; where stat finds none, the test runs with the first
  // two cases alone.
  if (stat(QV_STUB_S32G, &st) == 0) {
    // A kernel whose info page carries another version word.
    elfw::Kernel k;
    k.pages[0].version = 0x88034444;
    const std::string kernel = boot::scratch("other-kernel");
    qvtest::write_bytes(kernel, k.build());
    cases.push_back({"another kernel", "cannot load kernels other than Orvane",
                     "What a kernel must contain: docs/kernel-handoff.md in qvboot's source tree.",
                     {boot::qvimage_build({"--stub", QV_STUB_S32G, "--platform", "s32g", "--no-board-checks",
                                           "--loader-cmdline", "bootstrap -mem=2G@0x80000000", "--kernel", kernel})}});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    boot::Result r = boot::qvsim(c.args);
    // A null report means that qvsim wrote none, so the checks below would have nothing to look
    // at.
    ASSERT_FALSE(r.report.is_null()) << r.errors;
    EXPECT_FALSE(contains(r.console, "What a kernel must contain")) << r.console;
    if (!c.panic) {
      EXPECT_EQ(r.status, 0) << r.errors;
      EXPECT_FALSE(r.report.contains("hint"));
      EXPECT_FALSE(contains(r.errors, "hint")) << r.errors;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.report["reason"], c.panic);
    // Compares the very end of the console: the panic message must start a line, with the restart
    // text straight after it and nothing from qvsim behind.
    const std::string tail = "\r\n" + std::string(c.panic) + restart;
    ASSERT_GE(r.console.size(), tail.size()) << r.console;
    EXPECT_EQ(r.console.substr(r.console.size() - tail.size()), tail) << r.console;
    EXPECT_EQ(r.report["hint"], c.hint);
    EXPECT_TRUE(contains(r.errors, "qvsim: panic: " + std::string(c.panic) + "\nqvsim: hint: " + c.hint + "\n"))
        << r.errors;
  }
}

// Usage errors exit with 2 (as in qvimage), input errors with 3.
TEST(QvsimInput, UsageErrorsExitWithTwoInputErrorsWithThree) {
  std::string img = boot::image();
  struct Case { std::vector<std::string> args; const char *message; int status; };
  // The message need only occur somewhere in stderr. "--ram 0x80000000" lacks its size and is a
  // usage error, 2; 0x90000010 is well formed but lies 16 bytes past a multiple of 4096, which
  // makes it an input error, 3.
  const Case cases[] = {
      {{}, "no boot image", 2},
      {{"/nonexistent/image.efi"}, "cannot open '/nonexistent/image.efi'", 3},
      {{img, "--ram", "0x80000000"}, "expected BASE:SIZE", 2},
      {{img, "--ram", "0x80000000:0"}, "the size is 0", 2},
      {{img, "--dtb", boot::board_dtb()}, "--dtb and --dtb-addr go together", 2},
      {{img, "--sysreg", "NOSUCH_EL1=1"}, "unknown register 'NOSUCH_EL1'", 3},
      {{img, "--load-addr", "0x90000010"}, "multiple of 4096", 3},
      {{img, "--load-addr", "0x20000000"}, "does not fit into the simulated RAM", 3},
      {{img, "--keys", "\\q"}, "unknown escape", 2},
      {{img, "--platform", "x86"}, "--platform", 2},
      {{img, "--dtb", boot::board_dtb(), "--dtb-addr", "0x90000000"}, "overlaps the loader image", 3},
      {{boot::board_dtb()}, "example-s32g.dtb: not a PE file: no \"MZ\" DOS header at offset 0", 3},
      // what is not a regular file, front end and backend alike
      {{"/tmp"}, "cannot open '/tmp': is a directory", 3},
      {{"/tmp", "--platform", "s32g"}, "cannot open '/tmp': is a directory", 3},
      {{"--payload", "/tmp"}, "cannot open '/tmp': is a directory", 3},
      {{"--payload", "/tmp", "--platform", "qemu-virt"}, "cannot open '/tmp': is a directory", 3},
      {{img, "--dtb", "/tmp", "--dtb-addr", "0x8f000000"}, "cannot open '/tmp': is a directory", 3},
      {{"/dev/null", "--platform", "s32g"}, "cannot open '/dev/null': is not a regular file", 3},
  };
  for (const Case &c : cases) {
    boot::Result r = boot::qvsim(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << ": " << r.errors;
    EXPECT_TRUE(contains(r.errors, c.message)) << c.message << ": " << r.errors;
    // qvsim must give up before it writes a report; boot::qvsim then leaves this field null.
    EXPECT_TRUE(r.report.is_null()) << c.message;
  }
}
