// The test kernel's rule for descriptors that share memory: the KiB that
// regions smaller than a KiB share is the loader's rounding; every other
// overlap is a fault, a firmware range cut inside a KiB among them.
#include <gtest/gtest.h>

#include "testkernel/md_overlap.h"

namespace {

struct Md { uint64_t first, last; };

TEST(Md_overlap, OnlyTheKiBOfRegionsSmallerThanAKiBIsShared) {
  struct Case {
    const char *what;
    Md a, b;
    bool rounding;
  } cases[] = {
      // Two reserved-memory nodes of 0x80 bytes at 0xd0000000 and
      // 0xd0000080: both described by the one KiB.
      {"sub-KiB neighbours", {0xd0000000, 0xd00003ff}, {0xd0000000, 0xd00003ff}, true},
      // A sub-KiB region in the first KiB of a larger one that starts
      // inside that KiB.
      {"a sub-KiB region beside a larger one", {0xd0000000, 0xd00003ff}, {0xd0000000, 0xd0001fff}, true},
      // A tree of 0x86d bytes at 0x87dfd000 and the firmware's range cut
      // right behind it: root [87dfd000, 87dfdbff], arch from 87dfd800.
      {"a firmware range cut inside a KiB", {0x87dfd000, 0x87dfdbff}, {0x87dfd800, 0x88002fff}, false},
      {"two ranges over the same pages", {0x80200000, 0x80203fff}, {0x80202000, 0x80205fff}, false},
      {"one range inside another", {0x80200000, 0x80203fff}, {0x80201000, 0x80201fff}, false},
      {"a sub-KiB region inside a larger one", {0x80200000, 0x80203fff}, {0x80201400, 0x802017ff}, false},
      {"a sub-KiB region in the last KiB of another", {0x80200000, 0x80203fff}, {0x80203c00, 0x80203fff}, true},
      {"two equal ranges of two KiB", {0x80200000, 0x802007ff}, {0x80200000, 0x802007ff}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tk::overlap_is_kib_rounding(c.a.first, c.a.last, c.b.first, c.b.last), c.rounding);
    EXPECT_EQ(tk::overlap_is_kib_rounding(c.b.first, c.b.last, c.a.first, c.a.last), c.rounding);
  }
}

} // namespace
