// The direct entry's MMU and caches on the simulated processor: turned on
// once RAM is known (one console line either way), only at the direct
// entry, with the pair engine selected while they are on; off again with
// the word engine for the kernel; the reasons for staying off.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_console.h"

#include "loader/arch-arm64/direct_caches.h"
#include "loader/arch-arm64/identity_map.h"
#include "loader/region.h"
#include "qvlibc/copy_engine.h"

namespace {

using qvlibc::Copy_engine;

// Gives each test a capturing console and an empty RAM list. The console pointer, the copy engine
// and the entry flag are global state that outlives a test, so TearDown puts them back; otherwise
// the next test could start with the pair engine or with a pointer to a destroyed console.
class DirectCaches : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    set_console_uart(&console);
    ram.init(storage, 8, "RAM");
  }
  void TearDown() override {
    set_console_uart(nullptr);
    qvlibc::select_copy_engine(Copy_engine::word);
    direct_caches::set_entry(false);
  }
  Capture_uart console;
  Region storage[8];
  Region_list ram;
};

TEST_F(DirectCaches, OnForTheRunOffForTheKernel) {
  ram.add(Region::start_size(0x40000000, 0x40000000, "RAM", Region::Ram, 0));
  direct_caches::set_entry(true);
  direct_caches::turn_on(ram);
  EXPECT_EQ(console.text(), "");   // the boot's console stays as it was
  EXPECT_TRUE(sim::caches().on);
  EXPECT_EQ(sim::caches().mair, identity_map::mair);
  EXPECT_EQ(qvlibc::selected_copy_engine(), Copy_engine::pair);

  direct_caches::turn_on(ram);   // once per entry
  EXPECT_EQ(sim::caches().turned_on, 1u);
  EXPECT_EQ(console.text(), "");

  direct_caches::turn_off();
  EXPECT_FALSE(sim::caches().on);
  EXPECT_EQ(sim::caches().turned_off, 1u);
  EXPECT_EQ(qvlibc::selected_copy_engine(), Copy_engine::word);
  direct_caches::turn_off();
  EXPECT_EQ(sim::caches().turned_off, 1u);
}

// With the entry flag false both calls are no-ops. The counters show it for turn_off too, which
// must not touch caches the loader did not turn on.
TEST_F(DirectCaches, UefiLeavesThemAlone) {
  ram.add(Region::start_size(0x40000000, 0x40000000, "RAM", Region::Ram, 0));
  direct_caches::set_entry(false);
  direct_caches::turn_on(ram);
  direct_caches::turn_off();
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(sim::caches().turned_on, 0u);
  EXPECT_EQ(sim::caches().turned_off, 0u);
}

TEST_F(DirectCaches, StayOffSaysWhyOnce) {
  struct Case {
    const char *name;
    uint64_t ram_base;   // 0: no RAM
    const char *refusal;
    const char *line;
  };
  // 0x8000000000 is 2^39, or 512 GiB, so that region starts at the first address past the map. The
  // first two cases leave the refusal null, and the reason then comes from the RAM list alone.
  const Case cases[] = {
      {"no RAM", 0, nullptr, "  Caches stay off (no RAM): running uncached.\n"},
      {"above the map", 0x8000000000, nullptr,
       "  Caches stay off (RAM above the 512 GiB the map covers): running uncached.\n"},
      {"processor refuses", 0x40000000, "the processor has no 4 KiB translation granule",
       "  Caches stay off (the processor has no 4 KiB translation granule): running uncached.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects its own line although an earlier one has already printed, so all state is
    // set up afresh here; the second turn_on below must then add nothing.
    sim::reset();
    console.clear();
    ram.init(storage, 8, "RAM");
    if (c.ram_base) ram.add(Region::start_size(c.ram_base, 0x40000000, "RAM", Region::Ram, 0));
    sim::caches().refusal = c.refusal;
    direct_caches::set_entry(true);
    direct_caches::turn_on(ram);
    direct_caches::turn_on(ram);
    EXPECT_EQ(console.text(), c.line);
    EXPECT_FALSE(sim::caches().on);
    EXPECT_EQ(qvlibc::selected_copy_engine(), Copy_engine::word);
  }
}

} // namespace
