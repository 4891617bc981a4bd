// Platform selection: the first platform that recognises the machine is
// chosen and brought up; the others are not asked again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/s32g_machine.h"
#include "port/host/sim.h"

#include "loader/globals.h"
#include "loader/platform.h"
#include "drivers/uart.h"
#include "tests/support/test_platform.h"

namespace {

// A platform that answers the probe as told and counts what is asked of it.
struct Probe_platform : qvtest::Test_platform {
  explicit Probe_platform(bool answer) { matches = answer; }
};

class PlatformSelectTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    plat = nullptr;
  }
  void TearDown() override {
    set_platform_list(nullptr);
    plat = nullptr;
  }
};

struct Select_case {
  const char *what;
  std::vector<int> entries;   // -1: null entry, 0: does not match, 1: matches
  int chosen;                 // index of the selected entry, -1 for none
};

TEST_F(PlatformSelectTest, FirstMatchingEntryIsSelectedAndBroughtUp) {
  const std::vector<Select_case> cases = {
      {"null first entry, second matches", {-1, 1}, 1},
      {"first of two matching", {1, 1}, 0},
      {"passes over one that does not match", {0, -1, 1, 0}, 2},
      {"none matches", {0, 0}, -1},
      {"only null entries", {-1, -1}, -1},
      {"empty list", {}, -1},
  };
  for (const Select_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Probe_platform> objects;
    objects.reserve(c.entries.size());
    std::vector<Platform *> table;
    for (int e : c.entries) {
      if (e < 0) {
        table.push_back(nullptr);
      } else {
        objects.emplace_back(e == 1);
        table.push_back(&objects.back());
      }
    }
    Platform_list list{table.data(), table.data() + table.size()};
    set_platform_list(&list);
    plat = nullptr;
    select_platform();

    EXPECT_EQ(plat, c.chosen < 0 ? nullptr : table[size_t(c.chosen)]);
    for (size_t i = 0; i < table.size(); ++i) {
      if (!table[i]) continue;
      auto *p = static_cast<Probe_platform *>(table[i]);
      bool asked = c.chosen < 0 || int(i) <= c.chosen;
      EXPECT_EQ(p->probes, asked ? 1u : 0u) << "entry " << i;
      EXPECT_EQ(p->bring_ups, int(i) == c.chosen ? 1u : 0u) << "entry " << i;
    }
  }
}

TEST_F(PlatformSelectTest, TheBuildsOwnListHoldsTheS32gPlatform) {
  sim::install_s32g_machine();
  Platform_list list = platform_list();
  ASSERT_EQ(list.end - list.begin, 1);
  ASSERT_NE(list.begin[0], nullptr);
  sim::Outcome o = sim::run([] { select_platform(); });
  ASSERT_EQ(o.end, sim::End::None) << o.reason;
  EXPECT_EQ(plat, list.begin[0]);
  // Its bring_up ran: the LINFlexD UART is the console now.
  EXPECT_NE(console_uart(), nullptr);
  EXPECT_EQ(loader_kernel_flags & 0x700000u, 0x700000u);
  EXPECT_STREQ(config::platform_name, "s32g");
}

} // namespace
