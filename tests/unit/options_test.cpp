// The loader's own options: how they are found, how their values parse,
// and what each of them does to the lists, the console and memory.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "port/host/sim.h"
#include "tests/support/capture_console.h"

#include "loader/globals.h"
#include "loader/options.h"
#include "qvlibc/string.h"
#include "loader/platform.h"
#include "port/port.h"

namespace {

// Both ends are inclusive: 512 MiB at 0x80000000 is {0x80000000, 0x9fffffff}.
struct Span { uint64_t begin, end; };

class OptionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    set_console_uart(&console);
    reset_boot_state();
  }
  // The console is a member of the fixture and dies with it, so the global pointer must not
  // outlast the test.
  void TearDown() override { set_console_uart(nullptr); }

  // Copies the regions in list order. The expectations are sorted by address, even where the
  // command line names the higher region first.
  static std::vector<Span> spans(const Region_list *l) {
    std::vector<Span> out;
    for (Region *r = l->begin(); r != l->end(); ++r) out.push_back({r->begin(), r->end()});
    return out;
  }

  Capture_uart console;
};

// ---- find_option ------------------------------------------------------------------

TEST_F(OptionsTest, FindOptionCountsOnlyAtTheStartOrAfterWhitespace) {
  // want is the offset of the match from the start of cmdline, or -1 when find_option() returns
  // null.
  struct Case { const char *cmdline; const char *option; long want; };
  const std::vector<Case> cases = {
      {"bootstrap -modaddr 0x01100000", "-modaddr", 10},
      {"-wait", "-wait", 0},
      {"bootstrap -waiting", "-wait", 10},            // a longer word counts
      {"x-wait", "-wait", -1},                        // glued to a word
      {"x-wait -wait", "-wait", 7},                   // search goes on behind it
      {"x-wait-wait y", "-wait", -1},
      {"a\t-wait", "-wait", 2},
      {"a\n-wait", "-wait", 2},
      {"a\v-wait", "-wait", 2},
      {"a\f-wait", "-wait", 2},
      {"a\r-wait", "-wait", 2},
      {"", "-wait", -1},
      {"bootstrap -modaddr 0x01100000", "-wait", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    const char *p = find_option(c.cmdline, c.option);
    EXPECT_EQ(p ? long(p - c.cmdline) : -1L, c.want);
  }
  EXPECT_EQ(find_option(nullptr, "-wait"), nullptr);
}

// ---- parse_size ---------------------------------------------------------------------

TEST_F(OptionsTest, ParseSizeTakesBaseZeroNumbersWithUnitSuffixes) {
  // consumed counts everything up to the end pointer, including leading whitespace and a unit
  // suffix: "  16M" gives 2 + 2 + 1 = 5. A lower-case m is left unread, so "512m" gives 3.
  struct Case { const char *text; int result; uint64_t value; long consumed; };
  const std::vector<Case> cases = {
      {"512M@0x80000000", 0, 512ull << 20, 4},
      {"0x10K", 0, 0x10ull << 10, 5},
      {"3k", 0, 3ull << 10, 2},
      {"2G", 0, 2ull << 30, 2},
      {"512m", 0, 512, 3},                       // lower-case m is no suffix
      {"1g", 0, 1, 1},
      {"0777", 0, 0777, 4},                      // leading 0: octal
      {"0x80000000 ", 0, 0x80000000ull, 10},
      {"  16M", 0, 16ull << 20, 5},              // leading whitespace skipped
      {"0xffffffffffffffff", 1, 0, -1},          // the overflow result
      {"99999999999999999999", 1, 0, -1},        // overflow
      {"0x400000000G", 1, 0, -1},                // the unit carries it past 64 bits
      {"", 0, 0, 0},                             // no number at all: 0, nothing consumed
      {"@0x1000", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A value that differs from the expected ones, so a successful parse that forgot to store its
    // result would show, even where 0 is expected.
    uint64_t value = 0xdead;
    const char *end = nullptr;
    EXPECT_EQ(parse_size(c.text, &value, &end), c.result);
    // After an overflow only the result code is checked; callers can't rely on value or end then.
    if (c.result == 0) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(end - c.text, c.consumed);
    }
  }
}

// ---- -mem= and -maxmem= ----------------------------------------------------------------

struct Mem_case {
  const char *cmdline;
  // What add_mem_options() returns. One usable option is enough for true, and it stays true when
  // the size limit then drops the region, as with -maxmem=0.
  bool accepted;
  std::vector<Span> ram;
  const char *output;
};

// Limits at work: with -maxmem=512 the first region takes 256 MiB, the second is cut from 512 to
// the remaining 256 and ends at 0x9fffffff, and the third is dropped. For 1G@0xffffffffc0000001
// the last byte would be at 2^64, one past the end of the address space. 4K@0xfffffff000 ends at
// 2^40 - 1 and just fits the 40-bit reach.
TEST_F(OptionsTest, MemOptionsAddRamRegions) {
  const std::vector<Mem_case> cases = {
      {"-mem=512M@0x80000000", true, {{0x80000000, 0x9fffffff}}, ""},
      {"bootstrap -mem=512M", false, {}, ""},
      {"bootstrap -mem=512m@0x80000000", false, {}, ""},
      {"-mem=0@0x80000000", false, {}, ""},
      {"-mem=16M@", true, {{0, 0xffffff}}, ""},   // no address: base 0
      {"-mem=@0x80000000", false, {}, ""},         // no size: 0, ignored
      {"-mem=512M@0x80000000 -mem=256M@0xc0000000", true,
       {{0x80000000, 0x9fffffff}, {0xc0000000, 0xcfffffff}}, ""},
      {"-mem=0x1000@0x2000 -mem=bogus -mem=1K@0x1000", true, {{0x1000, 0x13ff}, {0x2000, 0x2fff}}, ""},
      {"x-mem=16M@0x1000000 -mem=16M@0x4000000", true, {{0x4000000, 0x4ffffff}}, ""},
      {"-mem=1G@0xffffffffc0000001 -mem=1M@0x100000", true, {{0x100000, 0x1fffff}},
       "  WARNING: ignoring '-mem=1G@0xffffffffc0000001': range passes the end of the address space\n"},
      // The processor reaches 40 bits of physical addresses (ID_AA64MMFR0_EL1).
      {"-mem=4K@0xfffffff000 -mem=8K@0xfffffff000 -mem=1M@0x10000000000", true, {{0xfffffff000, 0xffffffffff}},
       "  WARNING: ignoring '-mem=8K@0xfffffff000': RAM beyond the processor's 40-bit physical addresses\n"
       "  WARNING: ignoring '-mem=1M@0x10000000000': RAM beyond the processor's 40-bit physical addresses\n"},
      {"-maxmem=512 -mem=256M@0x80000000 -mem=512M@0x90000000 -mem=16M@0xc0000000", true,
       {{0x80000000, 0x8fffffff}, {0x90000000, 0x9fffffff}},
       "  Limiting 'RAM' region   [ 90000000,  afffffff] { 20000000} to   [ 90000000,  9fffffff]"
       " { 10000000} due to 512 MB size limit\n"
       "  Dropping 'RAM' region   [ c0000000,  c0ffffff] {  1000000} due to 512 MB size limit\n"},
      {"-maxmem=0 -mem=512M@0x80000000", true, {},
       "  Dropping 'RAM' region   [ 80000000,  9fffffff] { 20000000} due to 0 MB size limit\n"},
  };
  for (const Mem_case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    // The size limit belongs to the list and not to add_mem_options(), so it has to be read from
    // the command line and set before any region is added. Starting the list afresh also removes
    // the regions of the previous case.
    ram->init(ram_storage, ram_capacity, "RAM", maxmem_limit(c.cmdline));
    console.clear();
    bool accepted = false;
    sim::Outcome o = sim::run([&] { accepted = add_mem_options(c.cmdline); });
    ASSERT_EQ(o.end, sim::End::None) << o.reason;
    EXPECT_EQ(accepted, c.accepted);
    std::vector<Span> got = spans(ram);
    // Fatal on a mismatch, because the loop below indexes both vectors with the same i.
    ASSERT_EQ(got.size(), c.ram.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].begin, c.ram[i].begin);
      EXPECT_EQ(got[i].end, c.ram[i].end);
    }
    for (Region *r = ram->begin(); r != ram->end(); ++r) {
      EXPECT_STREQ(r->name(), ".ram");
      EXPECT_EQ(r->type(), Region::Ram);
      EXPECT_EQ(r->sub_type(), 0);
      EXPECT_FALSE(r->flag());
    }
    EXPECT_EQ(console.text(), c.output);
  }
}

TEST_F(OptionsTest, OverlappingMemOptionsStopTheBoot) {
  // The first region ends at 0x9fffffff and the second covers its last MiB, so the two overlap.
  // Unlike a bad range, which is skipped with a warning, this ends in a panic.
  sim::Outcome o = sim::run([] { add_mem_options("-mem=512M@0x80000000 -mem=1M@0x9ff00000"); });
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_NE(console.text().find("region overlap\n"), std::string::npos);
}

TEST_F(OptionsTest, MaxmemIsDecimalMebibytes) {
  // want is in bytes: 512 becomes 512 << 20 = 0x20000000. All ones stands for no limit.
  struct Case { const char *cmdline; uint64_t want; };
  const std::vector<Case> cases = {
      {"", ~0ull},
      {"-maxmem=512", 512ull << 20},
      {"-maxmem=0", 0},
      {"-maxmem=512M", 512ull << 20},          // the suffix is ignored
      {"-maxmem=0x10", 0},                     // base 10: "0" and then stop
      {"-maxmem=010", 10ull << 20},            // base 10: no octal
      {"x-maxmem=512", ~0ull},
      {"-maxmem=99999999999999999999", ~0ull}, // more than the address space: no limit
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(maxmem_limit(c.cmdline), c.want);
  }
}

// ---- -modaddr, -presetmem=, -noserial, -wait -----------------------------------------------

TEST_F(OptionsTest, ModaddrIsOffsetFromTheRamBaseAndPageAligned) {
  // The result is the value plus config::ram_base, rounded up to a 4 KiB boundary: 0x1 gives
  // 0x80200001 and then 0x80201000, while 0x7fdfe000 gives 0xffffe000, which is already aligned.
  // With no option or no value the default address is returned as it is.
  struct Case { const char *cmdline; uint64_t want; };
  const std::vector<Case> cases = {
      {"bootstrap -modaddr 0x01100000", 0x81300000},
      {"", 0x81300000},
      {"bootstrap", 0x81300000},
      {"-modaddr=0x1000", 0x80201000},
      {"-modaddr 0x1", 0x80201000},
      {"-modaddr 0", 0x80200000},
      {"-modaddr 16777216", 0x81200000},
      {"-modaddr", 0x81300000},                 // no value
      {"-modaddr 0x7fdfe000", 0xffffe000},
      // One below the bound: accepted. The sum lies in the last page, which
      // has no page boundary above it; the bound stays above everything.
      {"-modaddr 0xFFFFFFFF7FDFFFFE", ~0ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    uint64_t got = 0;
    sim::Outcome o = sim::run([&] { got = read_modaddr(c.cmdline); });
    ASSERT_EQ(o.end, sim::End::None) << o.reason;
    EXPECT_EQ(got, c.want);
  }
  // The addresses in the table are worked out from these two constants, so changing either one
  // means recomputing the table.
  EXPECT_EQ(config::ram_base, 0x80200000u);
  EXPECT_EQ(config::default_modaddr, 0x81300000u);
}

// The bound is the largest 64-bit value minus the RAM base: 0xffffffffffffffff - 0x80200000 =
// 0xffffffff7fdfffff. Values from there upwards are refused.
TEST_F(OptionsTest, ModaddrAtTheBoundPanics) {
  for (const char *cmdline : {"-modaddr 0xFFFFFFFF7FDFFFFF", "-modaddr 0xffffffffffffffff"}) {
    SCOPED_TRACE(cmdline);
    console.clear();
    sim::Outcome o = sim::run([&] { read_modaddr(cmdline); });
    EXPECT_EQ(o.end, sim::End::Panic);
    // Skips the 11 characters of "-modaddr 0x" to leave the digits. The message prints them in
    // lower case, hence the conversion below.
    std::string value = std::string(cmdline + 11);
    for (char &ch : value) ch = char(std::tolower(ch));
    std::string want = "Bogus '-modaddr 0x" + value + "' parameter\n\n";
    // Only the start is compared, which leaves the text that follows the message open.
    EXPECT_EQ(console.text().substr(0, want.size()), want);
  }
}

TEST_F(OptionsTest, PresetmemTakesTheLowEightBits) {
  // The number is parsed with base zero, so 010 is octal 8, and then cut to a byte: 0x1ff becomes
  // 0xff.
  struct Case { const char *cmdline; bool present; uint8_t byte; };
  const std::vector<Case> cases = {
      {"-presetmem=0x1ff", true, 0xff},
      {"-presetmem=7", true, 7},
      {"-presetmem=010", true, 8},
      {"-presetmem=0", true, 0},
      {"", false, 0},
      {"x-presetmem=5", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    // None of the cases expects 0x5a, so a byte that was never stored can't pass for a parsed one.
    uint8_t byte = 0x5a;
    EXPECT_EQ(read_presetmem(c.cmdline, &byte), c.present);
    if (c.present) {
      EXPECT_EQ(byte, c.byte);
    }
  }
}

TEST_F(OptionsTest, NoserialSwitchesTheConsoleOffAndSetsTheKernelFlag) {
  apply_noserial("bootstrap -wait");
  EXPECT_EQ(console_uart(), &console);
  EXPECT_EQ(loader_kernel_flags, 0u);

  // Printing on both sides of the call pins the moment of the switch. The capture object keeps its
  // text after it is unhooked, so it can still be read below.
  printf("before");
  apply_noserial("bootstrap -noserial");
  printf("after\n");
  EXPECT_EQ(console_uart(), nullptr);
  EXPECT_EQ(loader_kernel_flags, 4u);
  // What was printed before the option still arrived; nothing after it.
  EXPECT_EQ(console.text(), "before");
}

TEST_F(OptionsTest, WaitShowsTheDialogueAndReadsOneKey) {
  // Two keys are queued and one must be left, which shows that the wait takes a single key. The
  // option is written as -waitforme because a longer word counts as a match too.
  console.keys = {'x', 'y'};
  sim::Outcome o = sim::run([] { wait_option("bootstrap -waitforme"); });
  ASSERT_EQ(o.end, sim::End::None) << o.reason;
  EXPECT_EQ(console.text(), "\nQv Bootstrapper is waiting for key input to continue...\n    ...going on.\n");
  EXPECT_EQ(console.keys.size(), 1u);

  console.clear();
  // Glued to a word, the option isn't found: no dialogue appears and the leftover key stays
  // queued.
  wait_option("bootstrap x-wait");
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(console.keys.size(), 1u);
}

TEST_F(OptionsTest, WaitWithoutAConsoleGoesOnAtOnce) {
  set_console_uart(nullptr);
  // With no console no key can ever arrive, so a loop waiting for one would not end. The run has
  // to come back normally.
  sim::Outcome o = sim::run([] { wait_option("-wait"); });
  EXPECT_EQ(o.end, sim::End::None) << o.reason;
}

// ---- presetting free RAM ---------------------------------------------------------------------

struct Preset_case {
  const char *what;
  std::vector<Span> ram;
  std::vector<Region> used;
  // Runs parallel to used and is read with the same index, so both need the same length.
  std::vector<bool> overlap;   // per used region: added with overlap permitted
  std::vector<Span> preset;    // the ranges expected to be set, in order
};

// The nested case catches a sweep that carries on from the end of whichever region it saw last:
// after .cpu_boot it would resume at base + 0x3000, still inside .bootstrap, which reaches base +
// 0x8fff. In the case with two RAM regions, one used region spans the gap and trims the end of the
// first and the start of the second.
TEST_F(OptionsTest, PresetFreeRamSetsEveryUncoveredByteAndNothingElse) {
  const uint64_t base = 0x80000000;
  const std::vector<Preset_case> cases = {
      {"one region strictly inside", {{base, base + 0xffff}}, {Region(base + 0x4000, base + 0x4fff, ".a")},
       {false}, {{base, base + 0x3fff}, {base + 0x5000, base + 0xffff}}},
      {"nothing recorded", {{base, base + 0xffff}}, {}, {}, {{base, base + 0xffff}}},
      {"regions at both ends and outside RAM", {{base, base + 0xffff}},
       {Region(0x1000, 0x1fff, ".low"), Region(base, base + 0xfff, ".a"),
        Region(base + 0xf000, base + 0x10fff, ".b")},
       {false, false, false}, {{base + 0x1000, base + 0xefff}}},
      {"a region inside another, listed in front of it", {{base, base + 0xffff}},
       {Region(base + 0x1000, base + 0x8fff, ".bootstrap", Region::Boot),
        Region(base + 0x2000, base + 0x2fff, ".cpu_boot", Region::Root)},
       {false, true}, {{base, base + 0xfff}, {base + 0x9000, base + 0xffff}}},
      {"two RAM regions", {{base, base + 0x7fff}, {base + 0x10000, base + 0x17fff}},
       {Region(base + 0x7000, base + 0x10fff, ".a")}, {false},
       {{base, base + 0x6fff}, {base + 0x11000, base + 0x17fff}}},
      {"everything covered", {{base, base + 0xffff}}, {Region(base, base + 0xffff, ".a")}, {false}, {}},
  };
  for (const Preset_case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    // The backing memory reaches beyond the RAM regions of every case, up to base + 0x1ffff, so a
    // write past the end of a region lands where the byte check below sees it.
    ASSERT_NO_THROW(sim::add_ram(base, 0x20000));
    uint8_t *mem_bytes = port::phys_bytes(base);
    // The background differs from the preset byte 0xa5, so both a missed byte and a stray write
    // show up.
    memset(mem_bytes, 0x11, 0x20000);
    ram->init(ram_storage, ram_capacity, "RAM");
    regions->init(regions_storage, regions_capacity, "regions");
    for (const Span &s : c.ram) ram->add(Region(s.begin, s.end, ".ram", Region::Ram));
    // Overlap is permitted per region; the nested .cpu_boot needs it because .bootstrap already
    // covers its range.
    for (size_t i = 0; i < c.used.size(); ++i) regions->add(c.used[i], Region_list::overlap_if(c.overlap[i]));
    console.clear();
    // Takes no ranges: it works from the global ram and regions lists filled above, so both must
    // be complete before the call.
    sim::Outcome o = sim::run([] { preset_free_ram(0xa5); });
    ASSERT_EQ(o.end, sim::End::None) << o.reason;

    // One line is expected per range, in ascending order, with addresses padded to 16 columns. If
    // nothing is free, nothing may be printed.
    std::string want;
    for (const Span &s : c.preset) {
      char line[100];
      snprintf(line, sizeof line, "Presetting memory %16lx - %16lx to '0xa5'\n", (unsigned long)s.begin,
               (unsigned long)s.end);
      want += line;
    }
    EXPECT_EQ(console.text(), want);
    for (uint64_t off = 0; off < 0x20000; ++off) {
      uint64_t pa = base + off;
      bool set = false;
      for (const Span &s : c.preset) set = set || (pa >= s.begin && pa <= s.end);
      // Fatal, so the first wrong byte ends the test instead of reporting up to 131072 failures.
      ASSERT_EQ(mem_bytes[off], set ? 0xa5 : 0x11) << std::hex << "at 0x" << pa;
    }
  }
}

TEST_F(OptionsTest, VerboseMemsetFillsPhysicalMemoryInclusive) {
  ASSERT_NO_THROW(sim::add_ram(0x90000000, 0x2000));
  uint8_t *b = port::phys_bytes(0x90000000);
  // The end is inclusive: 0x10 to 0x1f is 16 bytes, and the neighbours at 0x0f and 0x20 must stay
  // zero.
  sim::Outcome o = sim::run([] { verbose_memset(0x90000010, 0x9000001f, 0x3c); });
  ASSERT_EQ(o.end, sim::End::None) << o.reason;
  EXPECT_EQ(console.text(), "Presetting memory         90000010 -         9000001f to '0x3c'\n");
  EXPECT_EQ(b[0x0f], 0);
  for (int i = 0x10; i <= 0x1f; ++i) EXPECT_EQ(b[i], 0x3c) << i;
  EXPECT_EQ(b[0x20], 0);

  console.clear();
  // The end lies one below the start, which is how an empty inclusive range would look. It trips
  // the assertion, so a caller has to skip empty ranges itself.
  o = sim::run([] { verbose_memset(0x90000020, 0x9000001f, 0x3c); });
  EXPECT_EQ(o.end, sim::End::Panic);
  // The expected text spells out the function's signature, so renaming verbose_memset() or
  // changing its parameter types means updating this string.
  EXPECT_NE(console.text().find("void verbose_memset(long unsigned int, long unsigned int, qv_uint8_t): "
                                "Assertion `begin <= end' failed.\nAssertion\n"),
            std::string::npos)
      << console.text();
}

} // namespace
