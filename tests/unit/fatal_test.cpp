// The fatal path: panic, assertion failures and exit all print, wait for a
// key, say "Rebooting." and ask the platform for a reset.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "port/host/sim.h"
#include "tests/support/capture_console.h"
#include "tests/support/test_platform.h"

#include "loader/globals.h"
#include "qvlibc/fatal.h"
#include "loader/platform.h"

namespace {

const std::string key_line = "\n\x1b[1mKey press reboots...\x1b[m\n";
const std::string rebooting = "Rebooting.\n\n";

class FatalTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    set_console_uart(&console);
    // A reset only counted: the run goes on to spin, as on a machine whose
    // reset takes a moment.
    platform.reset = qvtest::Test_platform::Reset::Counted_only;
    plat = &platform;
  }
  void TearDown() override {
    plat = nullptr;
    set_console_uart(nullptr);
  }

  Capture_uart console;
  qvtest::Test_platform platform;
};

struct Fatal_case {
  const char *what;
  std::function<void()> body;
  std::string message;   // what precedes the restart path
};

TEST_F(FatalTest, EveryFatalEndPrintsWaitsForAKeyAndResets) {
  const std::vector<Fatal_case> cases = {
      {"plain panic", [] { panic("No kernel module available"); }, "No kernel module available\n"},
      {"formatted panic", [] { panic("Bogus '-modaddr 0x%lx' parameter\n", 0x1234ul); },
       "Bogus '-modaddr 0x1234' parameter\n\n"},
      {"assertion with a function",
       [] { assert_fail("mbi->mods_count <= 128", "loader/startup.cpp", 824, "void startup(const char*)"); },
       "loader/startup.cpp:824: void startup(const char*): Assertion `mbi->mods_count <= 128' failed.\n"
       "Assertion\n"},
      {"assertion without a function", [] { assert_fail("x == 1", "a.cpp", 7, nullptr); },
       "a.cpp:7: ?function?: Assertion `x == 1' failed.\nAssertion\n"},
      {"exit prints nothing of its code", [] { exit(-100); }, ""},
  };
  for (const Fatal_case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    ASSERT_FALSE(sim::in_restart_path());
    console.clear();
    console.keys = {'k'};
    platform.restarts = 0;
    sim::Outcome o = sim::run(c.body);
    // The counting platform does not reset, so the run ends spinning.
    EXPECT_EQ(o.end, sim::End::Hang) << o.reason;
    EXPECT_EQ(console.text(), c.message + key_line + rebooting);
    EXPECT_TRUE(console.keys.empty());
    EXPECT_EQ(platform.restarts, 1u);
    EXPECT_TRUE(sim::in_restart_path());
  }
}

// The first message of a stop, kept for the exit data of "-onfail=exit";
// the console is the same with or without a buffer.
TEST_F(FatalTest, TheStopsFirstMessageIsKeptOnlyInAGivenBuffer) {
  static const std::string long_text(100, 'm');
  struct Kept_case {
    const char *what;
    std::function<void()> body;
    std::string kept;
  };
  const std::vector<Kept_case> cases = {
      {"formatted panic, its newline dropped", [] { panic("Bogus '-modaddr 0x%lx' parameter\n", 0x1234ul); },
       "Bogus '-modaddr 0x1234' parameter"},
      {"assertion: its line, not the panic after it",
       [] { assert_fail("x == 1", "a.cpp", 7, nullptr); }, "a.cpp:7: ?function?: Assertion `x == 1' failed."},
      {"exit: its code", [] { exit(-100); }, "exit code -100"},
      // (the text outlives the run, which ends by a jump past the body)
      {"cut to the buffer", [] { panic("%s", long_text.c_str()); }, std::string(63, 'm')},
  };
  for (const Kept_case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    console.clear();
    sim::Outcome plain = sim::run(c.body);
    const std::string without = console.text();
    EXPECT_STREQ(fatal_message(), "");
    char buffer[64] = "stale";
    keep_fatal_message(buffer, sizeof buffer);
    EXPECT_STREQ(fatal_message(), "");
    sim::reset();
    console.clear();
    sim::Outcome kept = sim::run(c.body);
    EXPECT_EQ(std::string(fatal_message()), c.kept);
    EXPECT_EQ(console.text(), without);
    EXPECT_EQ(kept.end, plain.end);
    keep_fatal_message(nullptr, 0);
    EXPECT_STREQ(fatal_message(), "");
  }
}

TEST_F(FatalTest, TheLoadersAssertionNamesFileLineAndFunction) {
  int line = 0;
  sim::Outcome o = sim::run([&] {
    line = __LINE__ + 1;
    qv_assert(line < 0);
  });
  EXPECT_EQ(o.end, sim::End::Panic);   // no key queued
  std::string want = std::string(__FILE__) + ":" + std::to_string(line) + ": ";
  std::string text = console.text();
  EXPECT_EQ(text.substr(0, want.size()), want);
  EXPECT_NE(text.find("FatalTest_TheLoadersAssertionNamesFileLineAndFunction_Test::TestBody()"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(": Assertion `line < 0' failed.\nAssertion\n" + key_line), std::string::npos);
  // Waiting for a key that never comes: no reset yet.
  EXPECT_EQ(platform.restarts, 0u);
}

TEST_F(FatalTest, WithoutAConsoleTheResetFollowsAtOnce) {
  set_console_uart(nullptr);
  sim::Outcome o = sim::run([] { panic("gone"); });
  EXPECT_EQ(o.end, sim::End::Hang) << o.reason;
  EXPECT_EQ(platform.restarts, 1u);
  EXPECT_EQ(console.text(), "");
}

TEST_F(FatalTest, PanicBeforeAPlatformIsSelectedSpinsWithoutReset) {
  plat = nullptr;
  console.keys = {'\r'};
  sim::Outcome o = sim::run([] { panic("early"); });
  EXPECT_EQ(o.end, sim::End::Hang);
  EXPECT_EQ(o.reason, "no platform to reset");
  EXPECT_EQ(console.text(), "early\n" + key_line + rebooting);
  EXPECT_EQ(platform.restarts, 0u);
  EXPECT_TRUE(sim::mmio_writes().empty());
}

} // namespace
