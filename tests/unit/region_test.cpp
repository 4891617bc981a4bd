// Regions and region lists: limits, order, overlaps, merging, the free-space
// searches and the printed formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/sim.h"
#include "tests/support/capture_console.h"

#include "loader/region.h"

namespace {

// Drives Region, Region_list and Memory through a shared fixture and compares two results: the
// ranges left in the list and the exact text written to a captured console. SetUp hands every test
// an empty eight-slot list named "test", and table-driven tests that change the list call init
// again for each case so that no elements or totals carry over. Calls expected to panic run inside
// sim::run, whose Outcome reports how they ended, so the test can go on to inspect the console and
// the list. Captured text accumulates, which is why tests clear the console just before the step
// they check.
const char name_a[] = ".a";
const char name_b[] = ".b";
// Same text as name_a, a different object: names compare by pointer.
const char name_a_copy[] = ".a";

// Both ends are inclusive: {0x1000, 0x1fff} is 0x1000 bytes, and equal ends mean a range of one
// byte, never an empty one.
struct Span { uint64_t begin, end; };

class RegionTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    set_console_uart(&console);
    list.init(storage, 8, "test");
  }
  // The capture object is a member of the fixture and dies with it, so the global console pointer
  // must be detached first or it would dangle into the next test.
  void TearDown() override { set_console_uart(nullptr); }

  // Copies the ranges in list order without sorting them, so a comparison also checks where an
  // element was inserted.
  std::vector<Span> spans() const {
    std::vector<Span> out;
    for (Region *r = list.begin(); r != list.end(); ++r) out.push_back({r->begin(), r->end()});
    return out;
  }
  static void expect_spans(const std::vector<Span> &got, const std::vector<Span> &want) {
    // A fatal assertion leaves only this helper, not the calling test. It keeps the loop from
    // indexing past the end of want when the counts differ.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].begin, want[i].begin) << "element " << i;
      EXPECT_EQ(got[i].end, want[i].end) << "element " << i;
    }
  }

  Capture_uart console;
  Region storage[8];
  Region_list list;
};

// ---- add and its limits ----------------------------------------------------------

struct Limit_case {
  const char *what;
  // size_limit bounds the sum of all regions added, in bytes. address_limit is the first address
  // no longer allowed: with 0x10000000 the last usable byte is 0xfffffff. All ones serves as no
  // limit.
  uint64_t size_limit, address_limit;
  std::vector<Span> adds;
  std::vector<Span> want;
  // The complete console text of the case; an empty string demands that nothing is printed.
  const char *output;
};

// The size limit works on the running sum. With 512 MB (0x20000000), the first region takes
// 0x10000000, the second asks for 0x20000000 but is cut to the remaining 0x10000000 and ends at
// 0x9fffffff, and the third finds nothing left and is dropped. Of the one-byte regions, {0, 0}
// draws a warning while {0x5000, 0x5000} vanishes without a word.
TEST_F(RegionTest, AddAppliesAddressAndSizeLimits) {
  const uint64_t none = ~0ull, m = 1ull << 20;
  const std::vector<Limit_case> cases = {
      {"zero region warns", none, none, {{0, 0}}, {},
       "  WARNING: trying to add invalid region to test list.\n"},
      {"one-byte region is ignored silently", none, none, {{0x5000, 0x5000}}, {}, ""},
      {"begin at the address limit is dropped", none, 0x10000000, {{0x10000000, 0x10000fff}}, {},
       "  Dropping 'test' region   [ 10000000,  10000fff] {     1000} due to 256 MB address limit\n"},
      {"end at the address limit is cut", none, 0x10000000, {{0xfff0000, 0x10000000}},
       {{0xfff0000, 0xfffffff}},
       "  Limiting 'test' region   [  fff0000,  10000000] {    10001} to   [  fff0000,   fffffff]"
       " {    10000} due to 256 MB address limit\n"},
      {"size limit: whole, cut to exactly the limit, then dropped", 512 * m, none,
       {{0x80000000, 0x8fffffff}, {0x90000000, 0xafffffff}, {0xc0000000, 0xc00fffff}},
       {{0x80000000, 0x8fffffff}, {0x90000000, 0x9fffffff}},
       "  Limiting 'test' region   [ 90000000,  afffffff] { 20000000} to   [ 90000000,  9fffffff]"
       " { 10000000} due to 512 MB size limit\n"
       "  Dropping 'test' region   [ c0000000,  c00fffff] {   100000} due to 512 MB size limit\n"},
      {"size limit 0 drops everything", 0, none, {{0x80000000, 0x8fffffff}}, {},
       "  Dropping 'test' region   [ 80000000,  8fffffff] { 10000000} due to 0 MB size limit\n"},
  };
  for (const Limit_case &c : cases) {
    SCOPED_TRACE(c.what);
    list.init(storage, 8, "test", c.size_limit, c.address_limit);
    console.clear();
    // No case should panic, but running the adds here turns an unexpected panic into an outcome
    // whose reason is printed with the failing case.
    sim::Outcome o = sim::run([&] {
      for (const Span &s : c.adds) list.add(Region(s.begin, s.end, ".ram", Region::Ram));
    });
    EXPECT_EQ(o.end, sim::End::None) << o.reason;
    expect_spans(spans(), c.want);
    EXPECT_EQ(console.text(), c.output);
  }
}

// total() is a count of bytes ever added, not of bytes present: two regions of 0x1000 give 0x2000,
// and removing one leaves a single element but the same total.
TEST_F(RegionTest, RunningTotalCountsWhatWasAddedEvenAfterRemoval) {
  list.add(Region(0x1000, 0x1fff, name_a));
  list.add(Region(0x3000, 0x3fff, name_a));
  EXPECT_EQ(list.total(), 0x2000u);
  EXPECT_TRUE(list.sub(Region(0x1000, 0x1fff)));
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(list.total(), 0x2000u);
}

// ---- order and overlaps ----------------------------------------------------------

TEST_F(RegionTest, RegionsAreKeptInAddressOrder) {
  // The adds arrive out of order to exercise insertion at the front, in the middle and at the end.
  // Since ends are inclusive, 0x1fff and 0x2000 are neighbours without a shared byte, so no
  // overlap is reported.
  list.add(Region(0x5000, 0x5fff, name_a));
  list.add(Region(0x1000, 0x1fff, name_a));
  list.add(Region(0x3000, 0x3fff, name_b));   // between the two
  list.add(Region(0x2000, 0x2fff, name_b));   // touches both neighbours, overlaps none
  list.add(Region(0x9000, 0x9fff, name_b));   // appended
  expect_spans(spans(), {{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x3000, 0x3fff}, {0x5000, 0x5fff},
                         {0x9000, 0x9fff}});
}

// Sharing a single byte is enough for a panic. The report shows the new region, the element it hit
// and then the whole list, and the rejected region must not remain in the list.
TEST_F(RegionTest, OverlapPanicsWithBothRegionsAndTheList) {
  struct Case { const char *what; Span existing, added; };
  const std::vector<Case> cases = {
      {"one shared byte at the end", {0x2000, 0x2fff}, {0x1000, 0x2000}},
      {"one shared byte at the begin", {0x2000, 0x2fff}, {0x2fff, 0x3fff}},
      {"inside", {0x2000, 0x2fff}, {0x2100, 0x21ff}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    list.init(storage, 8, "test");
    // Never hit by any case. It is added first yet expected last, which shows that the dump covers
    // the full list in address order and not just the conflicting element.
    list.add(Region(0x8000, 0x8fff, name_b, Region::Kern));
    list.add(Region(c.existing.begin, c.existing.end, name_a, Region::Root));
    console.clear();
    sim::Outcome o = sim::run([&] { list.add(Region(c.added.begin, c.added.end, ".new", Region::Boot)); });
    EXPECT_EQ(o.end, sim::End::Panic);
    char added[80], existing[80];
    // Rebuilds the row that print() produces: nine-column hex, the inclusive size (0x1000 to
    // 0x2000 gives 1001) and the name without its leading dot.
    snprintf(added, sizeof added, "    [%9llx, %9llx] {%9llx} Boot   new\n",
             (unsigned long long)c.added.begin, (unsigned long long)c.added.end,
             (unsigned long long)(c.added.end - c.added.begin + 1));
    snprintf(existing, sizeof existing, "    [%9llx, %9llx] {%9llx} Root   a\n",
             (unsigned long long)c.existing.begin, (unsigned long long)c.existing.end,
             (unsigned long long)(c.existing.end - c.existing.begin + 1));
    // The existing row appears twice, once as the region overlapped and once as the first row of
    // the list dump.
    std::string want = std::string("  New region for list test:\t") + added +
                       "  overlaps with:         \t" + existing + "Regions of list 'test'\n" +
                       existing + "    [     8000,      8fff] {     1000} Kern   b\n" +
                       "region overlap\n\n\x1b[1mKey press reboots...\x1b[m\n";
    EXPECT_EQ(console.text(), want);
    expect_spans(spans(), {c.existing, {0x8000, 0x8fff}});
  }
}

// The new region begins at 0x2000. The first element whose end is at or above that is
// 0x1000-0x9fff, so the new one goes in front of it although its begin is higher. With permitted
// overlaps the list is therefore no longer sorted by begin.
TEST_F(RegionTest, MayOverlapInsertsInFrontOfTheFirstElementReachingTheBegin) {
  list.add(Region(0x1000, 0x9fff, ".bootstrap", Region::Boot));
  list.add(Region(0xa000, 0xafff, name_a));
  // The range lies wholly inside the bootstrap region, so without Overlap_permitted this add would
  // panic.
  list.add(Region(0x2000, 0x2fff, ".cpu_boot", Region::Root), Region_list::Overlap_permitted);
  expect_spans(spans(), {{0x2000, 0x2fff}, {0x1000, 0x9fff}, {0xa000, 0xafff}});
  // The dump still prints in address order.
  console.clear();
  list.dump();
  EXPECT_EQ(console.text(),
            "Regions of list 'test'\n"
            "    [     1000,      9fff] {     9000} Boot   bootstrap\n"
            "    [     2000,      2fff] {     1000} Root   cpu_boot\n"
            "    [     a000,      afff] {     1000} Gap    a\n");
}

// A full array is not an error by itself: add first tries to merge what is there and gives up only
// if that frees no slot.
TEST_F(RegionTest, FullListMergesFirstAndPanicsOnlyWhenNothingMerges) {
  Region small[4];
  list.init(small, 4, "small");
  for (uint64_t i = 0; i < 4; ++i) list.add(Region(0x1000 * (i + 1), 0x1000 * (i + 1) + 0xfff, name_a));
  // Full; the four neighbours merge into one, so the fifth fits.
  list.add(Region(0x10000, 0x10fff, name_b));
  expect_spans(spans(), {{0x1000, 0x4fff}, {0x10000, 0x10fff}});

  // Same layout as before, but four different names forbid merging although the regions touch, so
  // no slot can be freed.
  list.init(small, 4, "small");
  const char *names[] = {".w", ".x", ".y", ".z"};
  for (uint64_t i = 0; i < 4; ++i)
    list.add(Region(0x1000 * (i + 1), 0x1000 * (i + 1) + 0xfff, names[i]));
  console.clear();
  sim::Outcome o = sim::run([&] { list.add(Region(0x10000, 0x10fff, name_b)); });
  EXPECT_EQ(o.end, sim::End::Panic);
  // The prefix is the 46 characters of the message with its two newlines; what follows it on the
  // console is left open here.
  EXPECT_EQ(console.text().substr(0, 46), "Bootstrap: add_nolimitcheck: Region overflow\n\n");
  EXPECT_EQ(list.count(), 4u);
}

// ---- find, contains, sub -----------------------------------------------------------

TEST_F(RegionTest, FindAndContainsAnswerTheFirstHit) {
  // find is satisfied by any shared byte, while contains needs one element that holds the whole
  // range. 0x1fff-0x2000 straddles the two elements, so find answers the first and contains
  // answers null.
  list.add(Region(0x1000, 0x1fff, name_a));
  list.add(Region(0x2000, 0x2fff, name_b));
  EXPECT_EQ(list.find(Region(0x1fff, 0x2000)), list.begin());
  EXPECT_EQ(list.find(Region(0x2800, 0x5000)), list.begin() + 1);
  EXPECT_EQ(list.find(Region(0x3000, 0x5000)), nullptr);
  EXPECT_EQ(list.contains(Region(0x1fff, 0x2000)), nullptr);
  EXPECT_EQ(list.contains(Region(0x2000, 0x2fff)), list.begin() + 1);
}

// The first query covers two existing elements completely and still reports no conflict. Extending
// it by the single byte 0x3000 reaches the Boot region of sub-type 4, which is not exempt.
TEST_F(RegionTest, FindConflictPassesOverModuleAndSubtypeFiveBootRegions) {
  list.add(Region(0x1000, 0x1fff, mod_region_name, Region::Boot, 3));
  list.add(Region(0x2000, 0x2fff, name_a, Region::Boot, 5));
  list.add(Region(0x3000, 0x3fff, name_b, Region::Boot, 4));
  EXPECT_EQ(list.find_conflict(Region(0x1000, 0x2fff)), nullptr);
  EXPECT_EQ(list.find_conflict(Region(0x1000, 0x3000)), list.begin() + 2);
}

struct Sub_case {
  const char *what;
  Span removed;
  // The return value of sub. In the cases that expect false, want equals the initial list, because
  // a failed removal must leave every element untouched.
  bool result;
  std::vector<Span> want;
};

// The removed range has to lie within one element. Removing 0x2000-0x2fff from 0x1000-0x4fff
// leaves 0x1000-0x1fff and 0x3000-0x4fff, so a removal can increase the element count.
// 0x4000-0x8000 touches two elements and is refused as a whole, without trimming either one.
TEST_F(RegionTest, SubRemovesARangeFromTheElementHoldingIt) {
  const std::vector<Sub_case> cases = {
      {"whole element", {0x1000, 0x4fff}, true, {{0x8000, 0x8fff}}},
      {"shared begin", {0x1000, 0x1fff}, true, {{0x2000, 0x4fff}, {0x8000, 0x8fff}}},
      {"shared end", {0x4000, 0x4fff}, true, {{0x1000, 0x3fff}, {0x8000, 0x8fff}}},
      {"strictly inside splits", {0x2000, 0x2fff}, true,
       {{0x1000, 0x1fff}, {0x3000, 0x4fff}, {0x8000, 0x8fff}}},
      {"across two elements", {0x4000, 0x8000}, false, {{0x1000, 0x4fff}, {0x8000, 0x8fff}}},
      {"partly outside", {0x0800, 0x1fff}, false, {{0x1000, 0x4fff}, {0x8000, 0x8fff}}},
  };
  for (const Sub_case &c : cases) {
    SCOPED_TRACE(c.what);
    list.init(storage, 8, "test");
    list.add(Region(0x1000, 0x4fff, name_a, Region::Root, 7, Region::Flag_set));
    list.add(Region(0x8000, 0x8fff, name_b));
    EXPECT_EQ(list.sub(Region(c.removed.begin, c.removed.end)), c.result);
    expect_spans(spans(), c.want);
  }
  // Both halves of a split keep every attribute.
  list.init(storage, 8, "test");
  list.add(Region(0x1000, 0x4fff, name_a, Region::Root, 7, Region::Flag_set));
  ASSERT_TRUE(list.sub(Region(0x2000, 0x2fff)));
  // Guarantees that the loop below really visits two halves; with an empty list it would pass
  // without checking anything.
  ASSERT_EQ(list.count(), 2u);
  for (Region *r = list.begin(); r != list.end(); ++r) {
    // Compares the pointers, not the text. The halves must carry the same name object or they
    // could no longer merge with each other or with regions of that name.
    EXPECT_EQ(r->name(), name_a);
    EXPECT_EQ(r->type(), Region::Root);
    EXPECT_EQ(r->sub_type(), 7);
    EXPECT_TRUE(r->flag());
  }
}

TEST_F(RegionTest, SplitOfASizeLimitedListKeepsTheUpperPart) {
  // The upper part was inside the limit already; a split must not lose it.
  list.init(storage, 8, "RAM", 16ull << 20);
  // Exactly 16 MB, so the limit is already used up. Removal does not lower the running total, so
  // an upper part put back through the limit check would be dropped.
  list.add(Region(0x80000000, 0x80ffffff, ".ram", Region::Ram));
  console.clear();
  ASSERT_TRUE(list.sub(Region(0x80400000, 0x804fffff)));
  expect_spans(spans(), {{0x80000000, 0x803fffff}, {0x80500000, 0x80ffffff}});
  // Silence proves that no "Limiting" or "Dropping" message was produced by the split.
  EXPECT_EQ(console.text(), "");
}

// ---- optimize ------------------------------------------------------------------------

struct Merge_case {
  const char *what;
  Region first, second;
  std::vector<Span> want;
};

// Merging needs the same name pointer, type, sub-type and flag, and no untouched page between the
// two. A first region ending at 0x2001 already occupies part of page 0x2000, so one starting at
// 0x3000 joins it and the bytes between are absorbed. An end of 0x1fff leaves page 0x2000 wholly
// free and keeps the two apart.
TEST_F(RegionTest, OptimizeMergesNeighboursWithEqualAttributes) {
  const std::vector<Merge_case> cases = {
      {"adjacent", Region(0x1000, 0x1fff, name_a), Region(0x2000, 0x2fff, name_a), {{0x1000, 0x2fff}}},
      {"gap inside the same page pair", Region(0x1000, 0x2001, name_a), Region(0x3000, 0x3fff, name_a),
       {{0x1000, 0x3fff}}},
      {"a free page between", Region(0x1000, 0x1fff, name_a), Region(0x3000, 0x3fff, name_a),
       {{0x1000, 0x1fff}, {0x3000, 0x3fff}}},
      {"equal names in different objects", Region(0x1000, 0x1fff, name_a),
       Region(0x2000, 0x2fff, name_a_copy), {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
      {"different type", Region(0x1000, 0x1fff, name_a, Region::Root),
       Region(0x2000, 0x2fff, name_a, Region::Kern), {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
      {"different sub-type", Region(0x1000, 0x1fff, name_a, Region::Root, 0),
       Region(0x2000, 0x2fff, name_a, Region::Root, 7), {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
      {"different flag", Region(0x1000, 0x1fff, name_a, Region::Root, 0, Region::Flag_clear),
       Region(0x2000, 0x2fff, name_a, Region::Root, 0, Region::Flag_set), {{0x1000, 0x1fff}, {0x2000, 0x2fff}}},
      {"one inside another covers both", Region(0x1000, 0x9fff, name_a),
       Region(0x2000, 0x2fff, name_a), {{0x1000, 0x9fff}}},
  };
  for (const Merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    list.init(storage, 8, "test");
    list.add(c.first);
    // Needed for the nested case. The inner region is then placed in front of the outer one, so
    // the merge has to take the lower begin and the higher end rather than trust the list order.
    list.add(c.second, Region_list::Overlap_permitted);
    list.optimize();
    expect_spans(spans(), c.want);
  }
}

// A merged element must be tried again against its next neighbour. Joining each pair just once
// would leave three elements here instead of one.
TEST_F(RegionTest, OptimizeMergesAChainIntoOne) {
  for (uint64_t i = 0; i < 6; ++i) list.add(Region(0x1000 * (i + 1), 0x1000 * (i + 1) + 0xfff, name_a));
  list.add(Region(0x20000, 0x20fff, name_b));
  list.optimize();
  expect_spans(spans(), {{0x1000, 0x6fff}, {0x20000, 0x20fff}});
}

// ---- free-space searches -----------------------------------------------------------------

struct Free_case {
  const char *what;
  // Inclusive bounds which the whole block must fit, not just its first byte.
  Span window;
  uint64_t size;
  // The result must be a multiple of 1 << align_bits, so 12 means 0x1000.
  unsigned align_bits;
  // Zero means that nothing was found.
  uint64_t want;
};

// The occupied ranges leave 0x13000-0x13fff and everything from 0x15000 free. A block of 0x2000 at
// 0x13000 would run into 0x14000, so the answer moves to 0x15000. With 16 alignment bits 0x10000
// is taken and the next candidate, 0x20000, is already outside the window. In the last two cases
// the end of the block must be computed without wrapping past the top address.
TEST_F(RegionTest, FindFreeAnswersTheLowestAlignedGap) {
  list.add(Region(0x10000, 0x10fff, name_a));
  list.add(Region(0x11000, 0x12fff, name_b));
  list.add(Region(0x14000, 0x14fff, name_a));
  const std::vector<Free_case> cases = {
      {"below everything", {0x1000, 0xffff}, 0x1000, 12, 0x1000},
      {"window smaller than the size", {0x1000, 0x1ffe}, 0x1000, 12, 0},
      {"window exactly the size", {0x1000, 0x1fff}, 0x1000, 12, 0x1000},
      {"begin rounded up to the alignment", {0x1001, 0xffff}, 0x1000, 12, 0x2000},
      {"skips occupied ranges to the first gap that fits", {0x10000, 0x1ffff}, 0x1000, 12, 0x13000},
      {"a gap too small is passed over", {0x10000, 0x1ffff}, 0x2000, 12, 0x15000},
      {"large alignment", {0x10000, 0x1ffff}, 0x1000, 16, 0},
      {"nothing free in the window", {0x10000, 0x12fff}, 0x1000, 12, 0},
      {"size 0 finds nothing", {0x1000, 0xffff}, 0, 12, 0},
      {"top of the address space does not wrap", {~0ull - 0xfff, ~0ull}, 0x2000, 12, 0},
      {"block ending at the last byte", {~0ull - 0xfff, ~0ull}, 0x1000, 12, ~0ull - 0xfff},
  };
  for (const Free_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(list.find_free(Region(c.window.begin, c.window.end), c.size, c.align_bits), c.want);
  }
}

TEST_F(RegionTest, FindFreeStopsAtAnElementReachingTheTop) {
  // One past the end of this element wraps to 0, and a search that carried on from there could
  // take a low address for a free one.
  list.add_nolimitcheck(Region(0xfffff000, ~0ull, name_a));
  EXPECT_EQ(list.find_free(Region(0xfffff000, ~0ull), 0x1000, 12), 0u);
}

struct Ram_case {
  const char *what;
  // max_addr is the last byte the block may use: with 0x80004fff, a block of 0x1000 at 0x80004000
  // still fits.
  uint64_t size, min_addr, max_addr;
  unsigned align_bits;
  uint64_t want;
};

// A block must lie in one RAM region and clear of every used region. The low RAM has 0x10000
// bytes, but the first 0x2000 are used, so a request for 0x10000 moves on to the second region and
// lands behind its used part at 0x80004000. A minimum above the maximum yields 0 rather than a
// swapped range.
TEST_F(RegionTest, FindFreeRamSearchesRamInListOrder) {
  Region ram_storage_[4], used_storage[8];
  Region_list ram_list, used;
  ram_list.init(ram_storage_, 4, "RAM");
  used.init(used_storage, 8, "regions");
  ram_list.add(Region(0x0, 0xffff, ".ram", Region::Ram));
  ram_list.add(Region(0x80000000, 0x8fffffff, ".ram", Region::Ram));
  used.add(Region(0x0, 0x1fff, name_a));
  used.add(Region(0x80000000, 0x80003fff, name_b));
  Memory memory(&ram_list, &used);
  const std::vector<Ram_case> cases = {
      {"first RAM region with room", 0x1000, 0, ~0ull, 12, 0x2000},
      {"first RAM region too small", 0x10000, 0, ~0ull, 12, 0x80004000},
      {"minimum address", 0x1000, 0x80000000, ~0ull, 12, 0x80004000},
      {"minimum address rounded up", 0x1000, 0x80004001, ~0ull, 12, 0x80005000},
      {"maximum address limits the window", 0x1000, 0x80000000, 0x80004fff, 12, 0x80004000},
      {"maximum address too low", 0x2000, 0x80000000, 0x80004fff, 12, 0},
      {"minimum above maximum", 0x1000, 0x80005000, 0x80004000, 12, 0},
      {"no room anywhere", 0x20000000, 0, ~0ull, 12, 0},
  };
  for (const Ram_case &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t a = memory.find_free_ram(c.size, c.min_addr, c.max_addr, c.align_bits);
    EXPECT_EQ(a, c.want);
    if (a) {
      EXPECT_EQ(a % 0x1000, 0u);
    }
  }
}

// RAM starts at 0 and nothing is used, yet 0 cannot be a valid answer because it signals failure.
// The search starts at 8 instead: with 0 or 3 alignment bits 8 itself fits, with 12 it is rounded
// up to 0x1000.
TEST_F(RegionTest, FindFreeRamNeverAnswersBelowEight) {
  Region ram_storage_[2], used_storage[2];
  Region_list ram_list, used;
  ram_list.init(ram_storage_, 2, "RAM");
  used.init(used_storage, 2, "regions");
  ram_list.add(Region(0x0, 0xffff, ".ram", Region::Ram));
  Memory memory(&ram_list, &used);
  EXPECT_EQ(memory.find_free_ram(0x10, 0, ~0ull, 0), 8u);
  EXPECT_EQ(memory.find_free_ram(0x10, 0, ~0ull, 3), 8u);
  EXPECT_EQ(memory.find_free_ram(0x10, 0, ~0ull, 12), 0x1000u);
}

// ---- printed formats --------------------------------------------------------------------------

TEST_F(RegionTest, PrintShowsRangeTypeAndName) {
  // 75 characters, of which only the last 56 are printed, so the file name at the end survives.
  // The string must outlive the cases because a Region keeps just the pointer to its name.
  const std::string long_word = std::string("rom/") + std::string(60, 'x') + "/kernel.elf";
  struct Case { Region r; std::string want; };
  // Printing drops one leading dot, so "..double" keeps its second, and stops at the first space,
  // which hides the arguments after "rom/vigil0". A null name prints as empty text. Sizes count
  // both ends, so the range 0 to 0 has size 1.
  const std::vector<Case> cases = {
      {Region(0x1000, 0x1fff, ".bootstrap", Region::Boot), "    [     1000,      1fff] {     1000} Boot   bootstrap\n"},
      {Region(0x80000000, 0x8fffffff, "rom/vigil0 -v -x", Region::Vigil0),
       "    [ 80000000,  8fffffff] { 10000000} Vigil0 rom/vigil0\n"},
      {Region(0x0, 0x0, nullptr, Region::Gap), "    [        0,         0] {        1} Gap    \n"},
      {Region(0x1000, 0x1fff, long_word.c_str(), Region::Kern),
       "    [     1000,      1fff] {     1000} Kern   " + long_word.substr(long_word.size() - 56) + "\n"},
      {Region(0x123456789a, 0x123456789a, "..double", Region::Info), "    [123456789a, 123456789a] {        1} Info   .double\n"},
      {Region(0, 0xfff, ".x", Region::Arch), "    [        0,       fff] {     1000} Arch   x\n"},
      {Region(0, 0xfff, ".x", Region::Ram), "    [        0,       fff] {     1000} Ram    x\n"},
      {Region(0, 0xfff, ".x", Region::Root), "    [        0,       fff] {     1000} Root   x\n"},
  };
  for (const Case &c : cases) {
    console.clear();
    c.r.print();
    EXPECT_EQ(console.text(), c.want);
  }
}

// 0x20000000 bytes are 524288 kB or 512 MB, and 0x100000 bytes are 1024 kB or 1 MB, which gives
// the total of 513 MB.
TEST_F(RegionTest, RamSummaryListsEveryRegionAndTheTotal) {
  list.add(Region(0x80000000, 0x9fffffff, ".ram", Region::Ram));
  list.add(Region(0xc0000000, 0xc00fffff, ".ram", Region::Ram));
  console.clear();
  list.print_ram_summary(true);
  EXPECT_EQ(console.text(),
            "  RAM: 0000000080000000 - 000000009fffffff: 524288kB\n"
            "  RAM: 00000000c0000000 - 00000000c00fffff: 1024kB\n"
            "  Total RAM: 513MB\n");
  console.clear();
  // The argument controls only the total line; this call checks just that the line is gone.
  list.print_ram_summary(false);
  EXPECT_EQ(console.text().find("Total"), std::string::npos);
}

// ---- assertions -------------------------------------------------------------------------

TEST_F(RegionTest, ConstructionRejectsEmptyAndWrappingRanges) {
  struct Case { const char *what; std::function<void()> body; const char *expression; };
  // A wrapping size is caught through the computed end: begin 0xfffffffffffff000 plus 0x2000 minus
  // 1 wraps to 0xfff, which is below begin. Size 0 has its own assertion, ahead of any range being
  // built. The setters check the range again, so an existing region cannot be turned inside out.
  const std::vector<Case> cases = {
      {"end below begin", [] { Region r(0x2000, 0x1fff); (void)r; }, "_begin <= _end"},
      {"size 0", [] { Region::start_size(0x1000, 0); }, "size > 0"},
      {"wrapping size", [] { Region::start_size(~0ull - 0xfff, 0x2000); }, "_begin <= _end"},
      {"end setter", [] { Region r(0x2000, 0x2fff); r.end(0x1000); }, "_begin <= _end"},
      {"begin setter", [] { Region r(0x2000, 0x2fff); r.begin(0x3000); }, "_begin <= _end"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    console.clear();
    sim::Outcome o = sim::run(c.body);
    EXPECT_EQ(o.end, sim::End::Panic);
    std::string text = console.text();
    // Searched for rather than compared in full, because a source position that shifts with edits
    // comes before it.
    EXPECT_NE(text.find(std::string(": Assertion `") + c.expression + "' failed.\nAssertion\n"),
              std::string::npos)
        << text;
    // Position 0 means the output opens with the source file name; the number after the colon is
    // not pinned.
    EXPECT_EQ(text.find("loader/region.cpp:"), 0u) << text;
  }
  // The largest size that still fits from this start: the end falls exactly on the last address
  // and must be accepted.
  EXPECT_EQ(Region::start_size(~0ull - 0xfff, 0x1000).end(), ~0ull);
}

} // namespace
