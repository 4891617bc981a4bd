// What both tools do alike: --version with the build identity, usage
// errors with the tool's prefix, the option meant (abbreviated or
// misspelt) and exit code 2, a progress line only on a terminal, one table
// of hints for the loader's stops (with the board farm's jobs); and qvsim
// refusing an image too large for its RAM before reading it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "tests/support/elf_writer.h"
#include "tests/support/pe_stub.h"
#include "tests/support/run_tool.h"
#include "tools/panic_hints.h"

namespace {

namespace fs = std::filesystem;
using qvtest::sh_quote;

class Tools : public ::testing::Test {
protected:
  qvtest::Temp_dir dir;
  std::string qvimage = qvtest::tool_path("qvimage"), qvsim = qvtest::tool_path("qvsim");
  std::string f(const std::string &n) { return sh_quote(dir.file(n)); }
};

TEST_F(Tools, VersionNamesTheBuild) {
  for (const char *t : {"qvimage", "qvsim"}) {
    SCOPED_TRACE(t);
    auto r = qvtest::run_command(qvtest::tool_path(t) + " --version");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(t) +
                                                   " \\(qvboot\\) build #[0-9]+ [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                   "[0-9:]{8}, gcc [0-9][^\n]*\n")))
        << r.out;
  }
}

TEST_F(Tools, UsageErrorsSayWhichToolAndSuggestTheClosestOption) {
  struct Case {
    std::string tool, args, first_line, hint;
  } cases[] = {
      {"qvimage", "build --kernal x -o y", "qvimage: error: The following argument",
       "qvimage: --kernal: did you mean --kernel?"},
      {"qvimage", "run --firmwar=uboot image.efi", "qvimage: error: The following argument",
       "qvimage: --firmwar=uboot: did you mean --firmware?"},
      {"qvimage", "inspect", "qvimage: error: IMAGE is required", ""},
      {"qvsim", "--reprt out.json image.efi", "qvsim: error: The following argument",
       "qvsim: --reprt: did you mean --report?"},
      {"qvsim", "--el 5 image.efi", "qvsim: error: --el: Value 5 not in range", ""},
      // The beginning of exactly one option names it, however much is left out.
      {"qvsim", "--follow image.efi", "qvsim: error: The following argument",
       "qvsim: --follow: did you mean --follow-kernel?"},
      {"qvimage", "build --payload -o y", "qvimage: error: The following argument",
       "qvimage: --payload: did you mean --payload-only?"},
      {"qvimage", "run --print image.efi", "qvimage: error: The following argument",
       "qvimage: --print: did you mean --print-command?"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto r = qvtest::run_command(qvtest::tool_path(c.tool) + " " + c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << r.err;
    if (!c.hint.empty()) {
      EXPECT_NE(r.err.find(c.hint + "\n"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(c.tool + ": see " + c.tool + " --help\n"), std::string::npos) << r.err;
  }
}

// A sparse file larger than the RAM behind the load address: refused at
// once, without reading 3 GiB.
TEST_F(Tools, QvsimRefusesAnImageTooLargeForItsRamBeforeReadingIt) {
  { std::ofstream(dir.file("huge.efi")) << "MZ"; }
  fs::resize_file(dir.file("huge.efi"), 3ull << 30);
  auto r = qvtest::run_command(qvsim + " --platform qemu-virt " + f("huge.efi"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("huge.efi: the file (3221225472 bytes) does not fit into the 67108864 bytes of simulated "
                       "RAM behind --load-addr 0x7c000000"),
            std::string::npos)
      << r.err;
}

// On a terminal (script(1) gives the build one) a large build shows its
// progress; into a pipe it prints nothing.
TEST_F(Tools, ProgressOnlyOnATerminalAndOnlyForLargeWork) {
  qvtest::write_bytes(dir.file("stub.efi"), qvtest::make_pe_stub().bytes);
  qvtest::write_bytes(dir.file("kernel"), elfw::kernel_file(0x80400000, 4096, {1, 2, 3}));
  { std::ofstream(dir.file("big")) << "x"; }
  fs::resize_file(dir.file("big"), 300ull << 20);
  const std::string build = qvimage + " build --stub " + f("stub.efi") + " --platform s32g -o " + f("out.efi") +
                            " --build-host h --build-name n --build-user u --kernel " + f("kernel") + " --module ";
  auto tty = qvtest::run_command("script -qec " + sh_quote(build + f("big")) + " /dev/null");
  EXPECT_EQ(tty.exit_code, 0) << tty.out << tty.err;
  EXPECT_NE(tty.out.find("\rqvimage: build: 300 of 300 MiB (100%)"), std::string::npos) << tty.out;
  auto pipe = qvtest::run_command(build + f("big"));
  EXPECT_EQ(pipe.exit_code, 0);
  EXPECT_EQ(pipe.err, "");
  // Small work stays quiet on a terminal too.
  auto small = qvtest::run_command("script -qec " + sh_quote(build + f("kernel")) + " /dev/null");
  EXPECT_EQ(small.out.find("qvimage: build:"), std::string::npos) << small.out;
}

// lava/make-job writes the same hints into its jobs as the tools give:
// each panic and its hint stand in its table, as Python strings.
TEST(Panic_hints, TheBoardFarmsJobsCarryTheSameTable) {
  const std::string here = __FILE__;
  std::ifstream f(here.substr(0, here.rfind("/tests/unit/")) + "/lava/make-job");
  ASSERT_TRUE(f) << "no lava/make-job beside " << here;
  const std::string job(std::istreambuf_iterator<char>(f), {});
  const size_t table = job.find("PANIC_HINTS = [");
  ASSERT_NE(table, std::string::npos);
  size_t entries = 0;
  for (const panic_hints::Hint &h : panic_hints::table) {
    SCOPED_TRACE(h.panic);
    ++entries;
    const std::string hint_name = h.hint == panic_hints::handoff ? "HANDOFF_HINT" : "NO_RAM_HINT";
    EXPECT_NE(job.find("(\"" + std::string(h.panic) + "\", " + hint_name + ")", table), std::string::npos);
    const std::string hint = h.hint;
    EXPECT_TRUE(job.find(hint_name + " = \"" + hint + "\"\n") != std::string::npos ||
                job.find(hint_name + " = '" + hint + "'\n") != std::string::npos)
        << hint_name << " is not \"" << hint << "\"";
  }
  const size_t table_end = job.find("]\n", table);
  EXPECT_EQ(size_t(std::count(job.begin() + long(table), job.begin() + long(table_end), '\n')), entries + 1)
      << "entries of lava/make-job's table that the tools do not have";
}

} // namespace
