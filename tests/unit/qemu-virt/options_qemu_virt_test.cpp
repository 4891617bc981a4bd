// The module address on qemu-virt: its own RAM base, and the overflow bound
// that follows from it.
#include <gtest/gtest.h>

#include <string>

#include "port/host/sim.h"
#include "tests/support/capture_console.h"

#include "loader/options.h"
#include "loader/platform.h"

namespace {

class OptionsQemuVirtTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    set_console_uart(&console);
  }
  void TearDown() override { set_console_uart(nullptr); }
  Capture_uart console;
};

TEST_F(OptionsQemuVirtTest, ModaddrFollowsTheRamBaseAndItsBound) {
  EXPECT_EQ(config::ram_base, 0x40000000u);
  struct Case { const char *cmdline; bool panics; uint64_t want; };
  const Case cases[] = {
      {"bootstrap", false, 0x41100000},
      {"bootstrap -modaddr 0x01100000", false, 0x41100000},
      // Above the S32G's bound but still below all ones with this RAM base.
      {"-modaddr 0xFFFFFFFF80000000", false, 0xFFFFFFFFC0000000},
      {"-modaddr 0xFFFFFFFFBFFFFFFF", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    console.clear();
    uint64_t got = 0;
    sim::Outcome o = sim::run([&] { got = read_modaddr(c.cmdline); });
    if (c.panics) {
      EXPECT_EQ(o.end, sim::End::Panic);
      EXPECT_EQ(console.text().rfind("Bogus '-modaddr 0xffffffffbfffffff' parameter\n", 0), 0u)
          << console.text();
    } else {
      ASSERT_EQ(o.end, sim::End::None) << o.reason;
      EXPECT_EQ(got, c.want);
    }
  }
}

} // namespace
