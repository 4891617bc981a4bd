/*
 * Runs the loader's command line, record search and placeholder functions on small images laid out
 * in physical memory, then reads back memory, console text and panic messages. The command line
 * tests work on a single record poked into place. The search tests first build an ELF kernel, scan
 * it and load it, because the search needs the module as well as the loaded image. The placeholder
 * tests poke an info page and read its strings back. The functions change memory in place and
 * their messages pile up on the console, so loops over several cases prepare both again before
 * each pass.
 */
#include "tests/unit/handoff_fixture.h"

#include "loader/elf_loader.h"
#include "loader/kernel_options.h"

namespace {

constexpr uint64_t kernel_file = 0x8a000000;
constexpr uint64_t kernel_base = 0x80400000;

// Compared with the whole console output, so a second copy of the warning or any further message
// fails the test too.
const char comport_warning[] =
    "WARNING: Command line options -comport, -comspeed and -comirq\n"
    "         have been moved to bootstrap and are shared between\n"
    "         Orvane and bootstrap now. Please remove them from\n"
    "         your Orvane command line, they do not have an effect\n"
    "         there.\n";

// ---- translating the command line ------------------------------------------------------------

class Cmdline_test : public Handoff_test {
protected:
  // Address of the record under test. The tests rely on this layout: flags at +8, kmemsize at
  // +0x0c, the 128 bytes of command text from +0x34 to +0xb3, then tbuf_entries at +0xb4 and
  // out_buf at +0xb8.
  static constexpr uint64_t rec = 0x80403000;
  static constexpr uint32_t preset_flags = 0x40000000;   // a bit already in the image

  void SetUp() override {
    Handoff_test::SetUp();
    poke(rec, elfw::options_record({}));
    // Little-endian 0x40000000, which is preset_flags. It has to follow the poke of the whole
    // record, which covers these bytes as well; the fills below likewise replace parts of that
    // record with patterns that show whether a field was written.
    poke(rec + 8, {0, 0, 0, 0x40});
    fill(rec + 0x34, 128, 'Z');
    fill(rec + 0x0c, 4, 0xcc);
    fill(rec + 0xb4, 8, 0xcc);
  }
  Kernel_options *opts() { return static_cast<Kernel_options *>(port::phys_to_ptr(rec)); }
  void apply(const std::string &cmdline) {
    expect_completes([&] { apply_kernel_cmdline(cmdline.c_str(), opts()); });
  }
  // Masks the preset bit out so that a test compares just the bits the options added.
  uint32_t flags() { return rd32(rec + 8) & ~preset_flags; }
  // Reads up to a NUL, and the field starts out as 128 times 'Z' without one. Call it only after a
  // command has been stored; an unchanged field is compared with peek instead.
  std::string qmon_cmd() { return std::string(reinterpret_cast<const char *>(port::phys_bytes(rec + 0x34))); }
};

TEST_F(Cmdline_test, EveryFlagOptionSetsItsBit) {
  struct Case { const char *option; uint32_t bit; } cases[] = {
    {" -wait", 0x1}, {" -serial_esc", 0x2}, {" -noserial", 0x4}, {" -noscreen", 0x8},
    {" -esc", 0x10}, {" -noqmon", 0x20}, {" -nohlt", 0x80}, {" -apic", 0x100},
    {" -loadcnt", 0x200}, {" -watchdog", 0x400}, {" -irq0", 0x2000}, {" -nosfn", 0x8000},
    {" -qmon_never_stop", 0x10000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    // Without a fresh record the bits of the earlier options would still be set and flags() would
    // no longer equal a single bit.
    SetUp();
    apply(std::string("orvane") + c.option + " -x");
    EXPECT_EQ(flags(), c.bit);
    EXPECT_EQ(rd32(rec + 8) & preset_flags, preset_flags);   // never cleared
    EXPECT_EQ(peek(rec + 0x0c, 4), elfw::bytes(4, 0xcc));
    EXPECT_EQ(console(), "");
  }
}

struct Value_case {
  const char *cmdline;
  uint32_t flags;
  uint32_t kmemsize, tbuf_entries, out_buf;   // 0xcccccccc: unchanged
  // Null and "" differ: with "" the flag is set and a NUL is written at the start of the field,
  // with null all 128 bytes must still be 'Z'.
  const char *qmon;                           // null: field unchanged
};

class Value_options : public Cmdline_test, public ::testing::WithParamInterface<Value_case> {};

TEST_P(Value_options, AreStoredWithTheirBit) {
  const Value_case &c = GetParam();
  apply(c.cmdline);
  EXPECT_EQ(flags(), c.flags);
  EXPECT_EQ(rd32(rec + 0x0c), c.kmemsize);
  EXPECT_EQ(rd32(rec + 0xb4), c.tbuf_entries);
  EXPECT_EQ(rd32(rec + 0xb8), c.out_buf);
  if (c.qmon) {
    EXPECT_EQ(qmon_cmd(), c.qmon);
    // Behind the NUL the field keeps what it held.
    size_t n = strlen(c.qmon);
    // For "ab" the field reads a, b, NUL, Z. With 127 characters the NUL takes the last byte, and
    // n + 1 would already point into tbuf_entries.
    if (n < 127) {
      EXPECT_EQ(peek(rec + 0x34 + n + 1, 1)[0], 'Z');
    }
  } else {
    EXPECT_EQ(peek(rec + 0x34, 128), elfw::bytes(128, 'Z'));
  }
  EXPECT_EQ(console(), "");
}

// Four of the 0xcc bytes from SetUp read as one 32-bit value, so U in a case means that the option
// left the field alone.
constexpr uint32_t U = 0xcccccccc;

// Plain flags match as prefixes, so -waitforit sets the -wait bit, but an option that opens the
// line is not seen. Options with a value need '=' or a space behind the name, and a name without a
// value sets nothing. Numbers follow C notation: 0x1000 is 4096, 010 is 8. They are kept modulo
// 2^32, so -1 becomes 0xffffffff and 0x123456789 becomes 0x23456789. Flag bits add up: 0x40000 for
// tbuf_entries and 0x80000 for out_buf give 0xc0000. A command ends at the first space.
INSTANTIATE_TEST_SUITE_P(
    Cmdlines, Value_options,
    ::testing::Values(
        Value_case{"orvane -serial_esc", 0x2, U, U, U, nullptr},
        Value_case{"orvane -waitforit", 0x1, U, U, U, nullptr},
        Value_case{"-wait orvane", 0, U, U, U, nullptr},
        Value_case{"orvane -kmemsize=0x1000", 0x20000, 4096, U, U, nullptr},
        Value_case{"orvane -kmemsize 64 -x", 0x20000, 64, U, U, nullptr},
        Value_case{"orvane -kmemsizex=5", 0, U, U, U, nullptr},
        Value_case{"orvane -kmemsize", 0, U, U, U, nullptr},
        Value_case{"orvane -tbuf_entries=010 -out_buf=-1", 0xc0000, U, 8, 0xffffffff, nullptr},
        Value_case{"orvane -out_buf=0x123456789", 0x80000, U, U, 0x23456789, nullptr},
        // Only the first occurrence is looked at.
        Value_case{"orvane -kmemsizeX -kmemsize=3", 0, U, U, U, nullptr},
        Value_case{"orvane -qmon_cmd=ab cd", 0x800000, U, U, U, "ab"},
        Value_case{"orvane -qmon_cmd ls", 0x800000, U, U, U, "ls"},
        Value_case{"orvane -qmon_cmd=", 0x800000, U, U, U, ""},
        Value_case{"orvane -qmon_cmdx", 0, U, U, U, nullptr}));

TEST_F(Cmdline_test, AQmonCommandIsCutAt127Characters) {
  std::string cmd;
  for (int i = 0; i < 200; ++i) cmd += char('a' + i % 26);
  apply("orvane -qmon_cmd=" + cmd + " -wait");
  // 0x800000 for the command plus 0x1 for -wait: the option behind the overlong text is still
  // found, although the text itself was cut.
  EXPECT_EQ(flags(), 0x800001u);
  EXPECT_EQ(qmon_cmd(), cmd.substr(0, 127));
  // 0x34 + 127 = 0xb3, the last byte of the field, has to hold the NUL.
  EXPECT_EQ(peek(rec + 0xb3, 1)[0], 0);
  EXPECT_EQ(rd32(rec + 0xb4), U);   // the next field is untouched
}

TEST_F(Cmdline_test, TheMovedConsoleOptionsWarnOnce) {
  // Three moved options in one line still give one warning, and unlike the flag options they are
  // noticed without a space in front, as in "orvane-comirq".
  for (const char *cmdline : {"orvane -comspeed 115200", "orvane -comport 1 -comirq 4 -comspeed 9600",
                              "orvane-comirq"}) {
    SCOPED_TRACE(cmdline);
    SetUp();
    apply(cmdline);
    EXPECT_EQ(console(), comport_warning);
    EXPECT_EQ(flags(), 0u);
    EXPECT_EQ(peek(rec + 0x0c, 4), elfw::bytes(4, 0xcc));
  }
}

// ---- finding the record ------------------------------------------------------------------------

class Find_options_test : public Handoff_test {
protected:
  void SetUp() override {
    Handoff_test::SetUp();
    add_ram(ram_base, ram_base + ram_size - 1);
  }
  // Scans before loading, since the scan delivers the offset that load_elf takes; these kernels
  // load at their linked addresses, so it must be 0. The console is cleared last, which leaves the
  // tests with the output of the search alone.
  Module load_kernel(const elfw::Kernel &k) {
    file = k.build();
    Module m = put_module(kernel_file, file, "orvane");
    uint64_t off = 0;
    expect_completes([&] {
      scan_elf(m, Region::Kern, &off, 0, 0x200000);
      load_elf(m, "[KERNEL]", off);
    });
    EXPECT_EQ(off, 0u);
    clear_console();
    return m;
  }
  qv_kernel_info_t *kip_at(uint64_t pa) { return static_cast<qv_kernel_info_t *>(port::phys_to_ptr(pa)); }
  std::vector<uint8_t> file;
};

TEST_F(Find_options_test, FindsEachNodesRecordInTheOptionsSegment) {
  elfw::Kernel k;
  k.records = {elfw::Options_record{}, elfw::Options_record{}};
  k.records[1].node = 1;
  Module m = load_kernel(k);
  Kernel_options *o = nullptr;
  expect_completes([&] { o = find_kernel_options(m, 0, 1, kip_at(kernel_base + 0x1000)); });
  // Records lie 192 bytes apart, so the second one is at 0x80403000 + 0xc0 = 0x804030c0, the
  // address the message prints.
  EXPECT_EQ(port::ptr_to_phys(o), kernel_base + 0x3000 + 192);
  EXPECT_EQ(console(), "  found node 1 kernel options (via ELF) at 0x804030c0\n");
}

TEST_F(Find_options_test, ASegmentWithoutTheNodeStops) {
  elfw::Kernel k;
  // The segment's only record now belongs to node 1 while the search asks for node 0. It must stop
  // there and not fall back to the page behind the info page.
  k.records[0].node = 1;
  Module m = load_kernel(k);
  expect_only_panic([&] { find_kernel_options(m, 0, 0, kip_at(kernel_base + 0x1000)); },
                    "Cannot find node in kernel options page\n");
}

TEST_F(Find_options_test, WithoutTheSegmentTheRecordFollowsTheInfoPage) {
  elfw::Kernel k;
  k.options_header = false;
  k.kip_offset = 0x3000;
  k.options_offset = 0x4000;
  Module m = load_kernel(k);
  Kernel_options *o = nullptr;
  expect_completes([&] { o = find_kernel_options(m, 0, 0, kip_at(0x80403000)); });
  // The info page is at 0x80403000, so the record is taken from the next page, 0x1000 further on.
  EXPECT_EQ(port::ptr_to_phys(o), 0x80404000u);
  EXPECT_EQ(console(), "  assuming kernel options directly following the KIP.\n");
}

TEST_F(Find_options_test, RecordsAreCheckedForMagicAndVersion) {
  // Each stop is the panic message alone, right after what came before.
  struct Case { uint32_t magic, version; std::string message; } cases[] = {
    {0x51764b44, 4, "Could not find kernel options page\n"},
    {0x51764b43, 3, "Cannot boot kernel with incompatible options version: 3, need 4\n"},
    {0x51764b43, 5, "Cannot boot kernel with incompatible options version: 5, need 4\n"},
  };
  // Both ways of finding the record lead to the same address and the same checks. The line that
  // reports the find comes before the panic, so the record is located first and checked
  // afterwards.
  for (bool via_segment : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.message);
      SetUp();
      elfw::Kernel k;
      k.options_header = via_segment;
      k.kip_offset = 0x3000;
      k.options_offset = 0x4000;
      k.records[0].magic = c.magic;
      k.records[0].version = c.version;
      Module m = load_kernel(k);
      expect_only_panic([&] { find_kernel_options(m, 0, 0, kip_at(0x80403000)); },
                        std::string(via_segment ? "  found node 0 kernel options (via ELF) at 0x80404000\n"
                                                : "  assuming kernel options directly following the KIP.\n") +
                            c.message);
      TearDown();
    }
  }
}

TEST_F(Find_options_test, ARecordOutsideTheKernelIsNotTouched) {
  elfw::Kernel k;
  k.options_header = false;
  elfw::Elf e = k.elf();
  // The kernel's own options header is switched off, so this one is the only one the search can
  // meet. Its address is far from the image at 0x80400000.
  e.header(elfw::pt_kernel_options, 0x88000000, 192);
  file = e.build();
  Module m = put_module(kernel_file, file, "orvane");
  uint64_t off = 0;
  expect_completes([&] {
    scan_elf(m, Region::Kern, &off, 0, 0x200000);
    load_elf(m, "[KERNEL]", off);
  });
  expect_panic([&] { find_kernel_options(m, 0, 0, kip_at(kernel_base + 0x1000)); },
               "kernel options record at 88000000 lies outside the loaded kernel\n");

  // The page behind an info page at the kernel's last page is not the kernel's.
  clear_console();
  // Four bytes cannot hold an ELF header, so the search takes the fallback. The info page at
  // 0x8040f000 puts the record at 0x80410000, just past the kernel, and the search must report it
  // as not found.
  expect_only_panic([&] { find_kernel_options(Module{kernel_file, kernel_file + 4, "x", nullptr}, 0, 0,
                                              kip_at(kernel_base + 0xf000)); },
                    "  assuming kernel options directly following the KIP.\nCould not find kernel options page\n");
}

// ---- feature placeholders --------------------------------------------------------------------------

class Placeholder_test : public Handoff_test {
protected:
  static constexpr uint64_t page = 0x80401000;
  void put(const std::vector<std::string> &strings) {
    elfw::Kip_page p;
    p.strings = strings;
    poke(page, elfw::kip_page(p));
  }
  // The strings start 0x700 into the page, each ends in a NUL, and an empty string closes the
  // list.
  std::vector<std::string> strings() {
    std::vector<std::string> v;
    const char *s = reinterpret_cast<const char *>(port::phys_bytes(page + 0x700));
    for (; *s; s += strlen(s) + 1) v.push_back(s);
    return v;
  }
  void fill_from(const char *cmdline) {
    expect_completes([&] {
      fill_feature_placeholders(cmdline, static_cast<qv_kernel_info_t *>(port::phys_to_ptr(page)));
    });
  }
};

// A value overwrites the characters behind '=' and the rest keep their filler, so the string never
// changes length: "abc" turns xxxxxxxx into abcxxxxx, while yy has room for "ab" only and causes
// the warning. A tab ends a value as a space does. An empty value, or an option without white
// space before it, changes nothing, and a string without '=' is no placeholder.
TEST_F(Placeholder_test, ValuesFillEveryPlaceholderAsFarAsItHasRoom) {
  const char warning[] = "Warning: -utest_opts= argument too long for feature placeholder. Truncated to fit.\n";
  struct Case {
    const char *cmdline;
    std::vector<std::string> expected;
    std::string out;
  } cases[] = {
    {"orvane -utest_opts=abc -x",
     {"utest_opts=zzz", "utest_opts=abcxxxxx", "arm:hyp", "utest_opts=ab", "utest_opts"},
     warning},
    {"orvane -utest_opts=a\tb",
     {"utest_opts=zzz", "utest_opts=axxxxxxx", "arm:hyp", "utest_opts=ay", "utest_opts"}, ""},
    {"orvane -utest_opts=",
     {"utest_opts=zzz", "utest_opts=xxxxxxxx", "arm:hyp", "utest_opts=yy", "utest_opts"}, ""},
    {"orvane x-utest_opts=abc",
     {"utest_opts=zzz", "utest_opts=xxxxxxxx", "arm:hyp", "utest_opts=yy", "utest_opts"}, ""},
    {"orvane",
     {"utest_opts=zzz", "utest_opts=xxxxxxxx", "arm:hyp", "utest_opts=yy", "utest_opts"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    // The first string is the version text and is never a placeholder.
    put({"utest_opts=zzz", "utest_opts=xxxxxxxx", "arm:hyp", "utest_opts=yy", "utest_opts"});
    clear_console();
    fill_from(c.cmdline);
    EXPECT_EQ(strings(), c.expected);
    EXPECT_EQ(console(), c.out);
  }
}

} // namespace
