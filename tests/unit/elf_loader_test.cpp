/*
 * These tests drive the ELF loader over program files built in memory and placed in simulated RAM.
 * A file passes through up to three steps: walk_segments checks it and hands each header to a
 * visitor, scan_elf records its segments in the shared region list and picks a load offset, and
 * load_elf copies the segments to their place and returns the entry point. The offset from the
 * scan has to be passed on to the load, which also expects the regions the scan recorded. Tests of
 * failures compare the panic text, so the loader's messages are part of what is fixed here.
 */
#include "formats/lz4_codec.h"
#include "tests/unit/handoff_fixture.h"

#include "loader/elf_loader.h"

namespace {

// Lies inside the simulated RAM but well above the addresses where the programs are linked or
// moved to, so that loading one does not overwrite its own source file.
constexpr uint64_t file_at = 0x8a000000;   // where the module file lies
constexpr uint64_t link_at = 0x80400000;   // link address of the test programs

// "ATTR" then one entry "reloc" with the given value, then the end byte.
std::vector<uint8_t> reloc_block(const std::string &value) {
  // The 5 is the length of "reloc", and the value's length has a single byte, so a value can have
  // at most 255 characters. For "y" the block is 14 bytes: 4 of "ATTR", 3 of entry head, 5 of
  // name, 1 of value and the end byte.
  std::vector<uint8_t> b = {'A', 'T', 'T', 'R', 0x80, 5, uint8_t(value.size())};
  for (char c : std::string("reloc") + value) b.push_back(uint8_t(c));
  b.push_back(0);
  return b;
}

class Elf_loader_test : public Handoff_test {
protected:
  // The program as the boot image stores it compressed: its LZ4 frame at
  // file_at, decoding to the file's size.
  static Module put_frame(const std::vector<uint8_t> &file, const char *name) {
    const std::vector<uint8_t> frame = bimg::lz4_compress(file.data(), file.size(), 9);
    Module m = put_module(file_at, frame, name);
    // The module's own size is that of the frame, so the size of the program has to travel
    // separately.
    m.decoded_size = file.size();
    return m;
  }

  void SetUp() override {
    Handoff_test::SetUp();
    // RAM runs from 0x80000000 to 0x8fffffff. Together with the 1 MiB bootstrap region at its
    // start this makes 0x80100000 the lowest free address, which is where most relocated programs
    // below are expected.
    add_ram(ram_base, ram_base + ram_size - 1);
    // Something below the programs, so that relocation has to look for room.
    regions->add(Region(ram_base, ram_base + 0xfffff, ".bootstrap", Region::Boot));
  }
};

// ---- the walker -------------------------------------------------------------------------

struct Seen {
  uint64_t offset, filesz, paddr, vaddr, memsz, align;
  uint32_t summary;
};
// Records what the walker reports and can break off the walk. The count is compared after the
// push, so stop_at 2 returns 7 on the second segment with both recorded. The default of -1 never
// equals a count, and the walk then runs to its end.
struct Walk_ctx final : Segment_visitor {
  Walk_ctx(Module m, std::vector<Seen> seen, int stop_at = -1) : m(m), seen(seen), stop_at(stop_at) {}
  int segment(const Elf_segment &s) override {
    seen.push_back({s.offset, s.filesz, s.paddr, s.vaddr, s.memsz, s.align, s.summary});
    return int(seen.size()) == stop_at ? 7 : 0;
  }
  Module m;
  std::vector<Seen> seen;
  int stop_at;
};

TEST_F(Elf_loader_test, WalkerBuildsTheSegmentSummaryPerHeader) {
  elfw::Elf e;
  e.entry = 0x80400123;
  e.load(link_at, elfw::counting(0x40), 0x1000, elfw::pf_r | elfw::pf_x, 0x10000);
  e.load(0x80410000, elfw::counting(0x10), 0x20, elfw::pf_r | elfw::pf_w);
  // This header takes up a place in the file's table but produces no callback, so seven headers
  // lead to six records and the later indices shift by one.
  e.header(elfw::pt_null, 0x1234, 0x10);   // skipped
  e.header(elfw::pt_dynamic, 0x80410000, 0x10);
  e.header(elfw::pt_kip, 0x80401000, 0x1000).flags = elfw::pf_w;
  e.header(elfw::pt_kernel_options, 0x80403000, 0xc0).flags = elfw::pf_x;
  e.header(4 /* a note */, 0x80400100, 0x20).flags = 0;
  std::vector<uint8_t> file = e.build();

  Walk_ctx ctx{put_module(file_at, file, "prog"), {}};
  uint64_t entry = 0;
  const char *msg = "unset";
  int r = 0;
  expect_completes([&] { r = walk_segments(ctx.m, ctx, &msg, &entry); });
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(entry, 0x80400123u);

  // The low bits hold the access rights in another order than ELF does: read is 1, write 2 and
  // execute 4. Read and execute, 4 + 1 in the file, thus become 1 + 4 in 0x305, while read and
  // write, 4 + 2, become 1 + 2 in 0x303. The higher bits tell the header types apart, and a type
  // without a code of its own, such as the note, gives 0.
  const uint32_t expected[] = {0x305, 0x303, 0x010001, 0x100002, 0x110004, 0x0};
  ASSERT_EQ(ctx.seen.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ctx.seen[i].summary, expected[i]) << "header " << i;
  EXPECT_EQ(ctx.seen[0].paddr, link_at);
  EXPECT_EQ(ctx.seen[0].filesz, 0x40u);
  EXPECT_EQ(ctx.seen[0].memsz, 0x1000u);
  EXPECT_EQ(ctx.seen[0].align, 0x10000u);
  // The first segment's bytes follow the 64-byte ELF header and all seven program headers of 56
  // bytes each, the skipped one included.
  EXPECT_EQ(ctx.seen[0].offset, 64u + 7 * 56u);
  EXPECT_EQ(ctx.seen[3].paddr, 0x80401000u);
  EXPECT_EQ(ctx.seen[3].memsz, 0x1000u);
}

TEST_F(Elf_loader_test, WalkerStopsAtTheFirstNonZeroCallbackResult) {
  elfw::Elf e;
  for (int i = 0; i < 4; ++i) e.load(link_at + 0x1000 * i, elfw::counting(8), 0x1000);
  Walk_ctx ctx{put_module(file_at, e.build(), "prog"), {}, 2};
  int r = 0;
  // Both output pointers may be null when the caller wants neither the message nor the entry
  // point.
  expect_completes([&] { r = walk_segments(ctx.m, ctx, nullptr, nullptr); });
  EXPECT_EQ(r, 7);
  EXPECT_EQ(ctx.seen.size(), 2u);
}

// A good file, then one change to its description or to its bytes.
struct Reject_case {
  // The two hooks act at different times: describe alters the builder before the file is made,
  // spoil alters the finished bytes. Either may be null, and the good file then passes that stage
  // unchanged.
  const char *what;
  std::function<void(elfw::Elf &)> describe;
  std::function<void(std::vector<uint8_t> &)> spoil;
  const char *message;
};

class Walker_rejects : public Elf_loader_test, public ::testing::WithParamInterface<Reject_case> {};

TEST_P(Walker_rejects, WithAMessageThatSaysWhy) {
  const Reject_case &c = GetParam();
  elfw::Elf e;
  e.entry = link_at;
  e.load(link_at, elfw::counting(0x100), 0x1000);
  if (c.describe) c.describe(e);
  std::vector<uint8_t> file = e.build();
  if (c.spoil) c.spoil(file);
  Walk_ctx ctx{put_module(file_at, file, "prog"), {}};
  const char *msg = nullptr;
  int r = 0;
  expect_completes([&] { r = walk_segments(ctx.m, ctx, &msg, nullptr); });
  EXPECT_EQ(r, -1);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, c.message);
  // Even a fault in a segment has to be found before the first callback, so a visitor never acts
  // on part of a bad file.
  EXPECT_TRUE(ctx.seen.empty());
}

using E = elfw::Elf;
using F = std::vector<uint8_t>;

// Several cases also fix the order of the checks. A 32-bit file cut to 52 bytes must fail on its
// architecture, although it is also shorter than a 64-byte header. The good file's data start at
// 64 + 56 = 120, so a cut at 94 splits its only program header. A p_filesz of 0x800 stays below
// the memory size of 0x1000, so only the file bound can reject it. A start at 2^64 - 0x800 with
// 0x1000 bytes of memory passes the end of the address space.
INSTANTIATE_TEST_SUITE_P(
    Files, Walker_rejects,
    ::testing::Values(
        Reject_case{"not ELF", nullptr, [](F &f) { f[1] = 'X'; }, "no ELF executable"},
        Reject_case{"three bytes", nullptr, [](F &f) { f.resize(3); }, "no ELF executable"},
        Reject_case{"32-bit", [](E &e) { e.elf_class = 1; }, nullptr, "wrong ELF architecture"},
        Reject_case{"big-endian", [](E &e) { e.data_encoding = 2; }, nullptr, "wrong ELF architecture"},
        Reject_case{"x86-64", [](E &e) { e.machine = 62; }, nullptr, "wrong ELF architecture"},
        Reject_case{"short 32-bit", [](E &e) { e.elf_class = 1; }, [](F &f) { f.resize(52); },
                    "wrong ELF architecture"},
        Reject_case{"truncated header", nullptr, [](F &f) { f.resize(40); },
                    "ELF header lies outside the file"},
        Reject_case{"truncated program headers", nullptr, [](F &f) { f.resize(64 + 30); },
                    "program headers lie outside the file"},
        Reject_case{"e_phnum past the file", [](E &e) { e.set_phnum = true; e.phnum = 200; }, nullptr,
                    "program headers lie outside the file"},
        Reject_case{"e_phoff past the file", [](E &e) { e.set_phoff = true; e.phoff = ~0ull - 8; },
                    nullptr, "program headers lie outside the file"},
        Reject_case{"e_phentsize too small", [](E &e) { e.set_phentsize = true; e.phentsize = 32; },
                    nullptr, "program header entries are too small"},
        Reject_case{"e_phentsize stretches the table",
                    [](E &e) {
                      // With a second header the entry size matters as a stride: that entry would
                      // start at 64 + 0x400 = 1088, while the whole file has only a few hundred
                      // bytes.
                      e.load(link_at + 0x1000, {1}, 0x10);
                      e.set_phentsize = true;
                      e.phentsize = 0x400;
                    },
                    nullptr, "program headers lie outside the file"},
        Reject_case{"p_offset past the file",
                    [](E &e) { e.segments[0].set_offset = true; e.segments[0].offset = 0x100000; },
                    nullptr, "segment file bytes lie outside the file"},
        Reject_case{"p_filesz past the file",
                    [](E &e) { e.segments[0].set_filesz = true; e.segments[0].filesz = 0x800; },
                    nullptr, "segment file bytes lie outside the file"},
        Reject_case{"p_offset + p_filesz wraps",
                    [](E &e) { e.segments[0].set_filesz = true; e.segments[0].filesz = ~0ull - 0x10; },
                    nullptr, "segment file bytes lie outside the file"},
        Reject_case{"p_filesz > p_memsz", [](E &e) { e.segments[0].memsz = 0x80; }, nullptr,
                    "segment file size exceeds its memory size"},
        Reject_case{"range wraps past 2^64", [](E &e) { e.segments[0].paddr = ~0ull - 0x7ff; },
                    nullptr, "segment range wraps past the end of memory"}),
    [](const ::testing::TestParamInfo<Reject_case> &i) {
      std::string n;
      // GoogleTest accepts only letters, digits and underscores in the name of a parameterised
      // test. The cast is needed because isalnum is undefined for negative char values.
      for (const char *p = i.param.what; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
      return n;
    });

TEST_F(Elf_loader_test, ARejectedFileStopsEveryPhaseWithTheWalkersMessage) {
  std::vector<uint8_t> junk(0x200, 'j');
  Module m = put_module(file_at, junk, "junk");
  uint64_t off = 1;
  expect_panic([&] { scan_elf(m, Region::Kern, &off, 0, 0x200000); },
               "  Scanning junk\n\nCould not gather load section infos (no ELF executable)\n");

  clear_console();
  // Called without a successful scan on purpose: the load walks the file again itself and does not
  // rely on an earlier phase having checked it.
  expect_panic([&] { load_elf(m, "[KERNEL]", 0); },
               "  Loading junk\nCan't load module (no ELF executable)\n\n");

  // A hostile file: its segment claims bytes far behind the module.
  elfw::Elf e;
  // Setting set_filesz makes the builder write the claimed size below instead of the size of the
  // data it was given.
  e.load(link_at, elfw::counting(0x100), 0x1000).set_filesz = true;
  e.segments[0].filesz = 0x100000;
  Module h = put_module(file_at, e.build(), "hostile");
  clear_console();
  expect_panic([&] { scan_elf(h, Region::Root, &off, 0, 0); },
               "\nCould not gather load section infos (segment file bytes lie outside the file)\n");
  clear_console();
  expect_panic([&] { load_elf(h, "[ROOTTASK]", 0); },
               "Can't load module (segment file bytes lie outside the file)\n\n");
}

// ---- compressed programs before placement --------------------------------------------------

TEST_F(Elf_loader_test, ACompressedProgramIsScannedFromItsDecodedFirstBytes) {
  elfw::Elf e;
  e.entry = link_at;
  e.load(link_at, elfw::counting(0x3000, 3), 0x4000);
  const std::vector<uint8_t> file = e.build();
  Module m = put_frame(file, "prog");
  // Guards the test itself: if the frame were not smaller than the program, the case would say
  // little about compressed modules.
  ASSERT_LT(m.size(), file.size());
  uint64_t off = 1;
  // The program has more than 0x3000 bytes and the loader decodes only the first 4 KiB at this
  // stage. The segment's file bytes therefore have to be checked against the decoded size, not
  // against the bytes at hand.
  expect_completes([&] { scan_elf(m, Region::Root, &off, 0, 0); });
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(console(), "  Scanning prog\n");
  Region *r = regions->find(Region(link_at, link_at));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->end(), link_at + 0x3fff);
  EXPECT_EQ(r->type(), Region::Root);
}

TEST_F(Elf_loader_test, ACompressedProgramsHeadersMustLieInItsFirst4KiB) {
  elfw::Elf e;
  e.entry = link_at;
  e.load(link_at, elfw::counting(0x3000, 3), 0x4000);
  std::vector<uint8_t> file = e.build();
  // The program header table once more behind the file's bytes, beyond
  // the first 4 KiB, and the ELF header pointing there.
  const uint64_t phoff = fmt::rd64(&file[32]);
  // Offsets 32 and 56 are e_phoff and e_phnum in a 64-bit ELF header.
  const uint16_t phnum = fmt::rd16(&file[56]);
  const std::vector<uint8_t> table(file.begin() + long(phoff), file.begin() + long(phoff + phnum * 56u));
  const uint64_t at = file.size();
  ASSERT_GT(at, 4096u);
  file.insert(file.end(), table.begin(), table.end());
  // The copied table is complete and lies within the file, at 64 + 56 + 0x3000 = 12408, so nothing
  // but the 4 KiB limit can cause the panic.
  fmt::wr64(&file[32], at);
  Module m = put_frame(file, "prog");
  uint64_t off = 0;
  expect_panic([&] { scan_elf(m, Region::Root, &off, 0, 0); },
               "Could not gather load section infos (program headers lie beyond the first 4096 bytes, which the "
               "loader decodes of a compressed module before placing it)\n");
}

TEST_F(Elf_loader_test, ADamagedFrameStopsTheScanWithItsModuleAndOffset) {
  elfw::Elf e;
  e.load(link_at, elfw::counting(0x3000, 3), 0x4000);
  Module m = put_frame(e.build(), "prog -v");
  // The frame starts with four magic bytes and the flag byte, so the block descriptor is at offset
  // 5, the offset the message has to name. In 0x7f the low four bits are reserved ones.
  poke(file_at + 5, {0x7f});   // BD: reserved bits
  uint64_t off = 0;
  expect_panic([&] { scan_elf(m, Region::Root, &off, 0, 0); },
               "  Scanning prog -v\nmodule prog -v: damaged LZ4 frame at offset 0x5: reserved descriptor bits are set\n");
}

// ---- pre-scan and load ------------------------------------------------------------------------

TEST_F(Elf_loader_test, LoadsSegmentsZeroFillsAndIgnoresEmptyOnes) {
  // Module file at an 8-byte aligned and at an odd address: the copy takes
  // words in the first case and bytes in the second; the result is the same.
  for (uint64_t at : {file_at, file_at + 0x10001}) {
    SCOPED_TRACE(at);
    // Every pass needs its own fresh machine and region list, so the loop calls SetUp and TearDown
    // itself, in addition to the calls the framework makes around the test.
    SetUp();
    elfw::Elf e;
    e.entry = link_at + 0x40;
    e.load(link_at, elfw::counting(0x123, 5), 0x2000, elfw::pf_r | elfw::pf_x);
    // Its 0x20 file bytes exceed a memory size of 0, yet this is not rejected: an empty segment is
    // passed over, gets no region and leaves its target memory alone.
    e.load(0x80500000, elfw::counting(0x20), 0).memsz = 0;   // ignored everywhere
    e.load(0x80600000, elfw::counting(0x11, 9), 0x11, elfw::pf_r | elfw::pf_w);
    std::vector<uint8_t> file = e.build();
    // The pattern makes zero-filled memory distinguishable from memory that was never written,
    // both inside the segments and just behind them.
    fill(link_at, 0x3000, 0xee);
    fill(0x80500000, 0x100, 0xee);
    fill(0x80600000, 0x100, 0xee);
    Module m = put_module(at, file, "vigil0 -v");
    const uint64_t mod_page_end = (m.end + 0xfff) & ~0xfffull;
    // The module's region reaches to the end of its last page, beyond the file's own bytes, and
    // load_elf has to release that whole range.
    regions->add(Region(m.start, mod_page_end - 1, mod_region_name, Region::Root, 7));

    uint64_t off = 99, entry = 0;
    expect_completes([&] {
      scan_elf(m, Region::Vigil0, &off, 0, 0);
      entry = load_elf(m, "[VIGIL0]", off);
    });
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(entry, link_at + 0x40);
    EXPECT_EQ(console(), "  Scanning vigil0 -v\n  Loading vigil0\n");

    EXPECT_EQ(peek(link_at, 0x123), elfw::counting(0x123, 5));
    // The file supplies 0x123 of the 0x2000 bytes, so the remaining 0x1edd have to be cleared. The
    // next check shows that clearing stops exactly at the end of the segment.
    EXPECT_EQ(peek(link_at + 0x123, 0x2000 - 0x123), elfw::bytes(0x2000 - 0x123, 0));
    EXPECT_EQ(peek(link_at + 0x2000, 0x10), elfw::bytes(0x10, 0xee));
    EXPECT_EQ(peek(0x80500000, 0x100), elfw::bytes(0x100, 0xee));
    EXPECT_EQ(peek(0x80600000, 0x11), elfw::counting(0x11, 9));
    EXPECT_EQ(peek(0x80600011, 0x10), elfw::bytes(0x10, 0xee));

    // Two segment regions (flag set for a root pager), the module file gone.
    ASSERT_EQ(regions->count(), 3u);
    // The list is ordered by address, so the bootstrap region at the start of RAM comes first and
    // the two segments follow it.
    Region *r = regions->begin() + 1;
    EXPECT_EQ(r->begin(), link_at);
    EXPECT_EQ(r->end(), link_at + 0x1fff);
    EXPECT_EQ(r->type(), Region::Vigil0);
    EXPECT_EQ(r->sub_type(), 0);
    EXPECT_TRUE(r->flag());
    EXPECT_EQ(r->name(), m.name);
    EXPECT_EQ(r[1].begin(), 0x80600000u);
    // The region covers exactly the 0x11 bytes of the segment and is not rounded up to a page.
    EXPECT_EQ(r[1].end(), 0x80600010u);
    EXPECT_EQ(regions->find(Region(m.start, m.end - 1)), nullptr);
    TearDown();
  }
}

TEST_F(Elf_loader_test, RegionTypeDecidesSubTypeAndFlag) {
  struct Case { Region::Type type; uint8_t sub; bool flag; };
  // Only a Root program gets sub-type 7, the same value the tests give to the region of a root
  // module's file. The flag is set for both pagers and stays clear for the kernel.
  for (Case c : {Case{Region::Kern, 0, false}, Case{Region::Vigil0, 0, true}, Case{Region::Root, 7, true}}) {
    SCOPED_TRACE(int(c.type));
    SetUp();
    elfw::Elf e;
    e.load(link_at, elfw::counting(0x10), 0x1000);
    Module m = put_module(file_at, e.build(), nullptr);
    uint64_t off = 1;
    expect_completes([&] { scan_elf(m, c.type, &off, 0, 0); });
    Region *r = regions->find(Region(link_at, link_at));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type(), c.type);
    EXPECT_EQ(r->sub_type(), c.sub);
    EXPECT_EQ(r->flag(), c.flag);
    // This compares pointers, so a module without a name has to refer to the shared fallback
    // string itself. The next line checks its text.
    EXPECT_EQ(r->name(), unknown_module_name);
    EXPECT_STREQ(r->name(), ".[Unknown]");
    TearDown();
  }
}

struct Reloc_case {
  const char *what;
  const char *reloc;        // attribute value; null: no attribute block
  bool dynamic;
  uint64_t link;            // link address of the one loadable segment
  uint64_t min_align;
  bool collide;             // an Arch region over the link address
  bool module_there;        // a module region over the link address (ignored)
  uint64_t expected_base;   // where the segment ends up
  const char *loading;      // the "  Loading " line
};

class Relocation : public Elf_loader_test, public ::testing::WithParamInterface<Reloc_case> {};

// Scans and loads one program and checks that the offset, the entry point, the copied bytes and
// the recorded region all agree on the same new base.
TEST_P(Relocation, ChoosesTheOffset) {
  const Reloc_case &c = GetParam();
  elfw::Elf e;
  e.entry = c.link + 0x100;
  e.load(c.link, elfw::counting(0x200), 0x3000, elfw::pf_r | elfw::pf_x, 0x1000);
  if (c.dynamic) e.dynamic();
  std::vector<uint8_t> attrs = c.reloc ? reloc_block(c.reloc) : std::vector<uint8_t>();
  // The + 4 steps over "ATTR", so the module is given only the entries and the end byte, 10 of the
  // 14 bytes for the value "y".
  Module m = put_module(file_at, e.build(), "prog arg", c.reloc ? attrs.data() + 4 : nullptr,
                        c.reloc ? attrs.size() - 4 : 0);
  // The region covers the second page of a three-page segment, so looking at the link address
  // alone would miss the collision.
  if (c.collide) regions->add(Region(c.link + 0x1000, c.link + 0x1fff, ".reserved", Region::Arch));
  if (c.module_there) regions->add(Region(c.link, c.link + 0x4fff, mod_region_name, Region::Boot, 1));

  uint64_t off = 1, entry = 0;
  expect_completes([&] {
    scan_elf(m, Region::Kern, &off, 0, c.min_align);
    if (c.module_there) regions->sub(Region(c.link, c.link + 0x4fff));   // moved away
    entry = load_elf(m, "[KERNEL]", off);
  });
  // The offset is unsigned, and a move downwards wraps: 0x80100000 - 0x84000000 is -0x3f00000
  // modulo 2^64. Adding it to an address wraps back to the right place, and the loading line
  // prints it with its sign.
  EXPECT_EQ(off, c.expected_base - c.link);
  EXPECT_EQ(entry, c.expected_base + 0x100);
  EXPECT_NE(console().find(std::string("  Loading ") + c.loading + "\n"), std::string::npos) << console();
  EXPECT_EQ(peek(c.expected_base, 0x200), elfw::counting(0x200));
  Region *r = regions->find(Region(c.expected_base, c.expected_base));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type(), Region::Kern);
  EXPECT_EQ(r->begin(), c.expected_base);
  EXPECT_EQ(r->end(), c.expected_base + 0x2fff);
}

// A program moves only if it has a dynamic segment, and then for one of three reasons: a non-empty
// reloc value, a link address outside RAM, or a collision with a region that is not a module's. It
// goes to the lowest free address that fits its alignment. That is 0x80100000 behind the bootstrap
// region, or 0x80200000 when the caller asks for 2 MiB.
INSTANTIATE_TEST_SUITE_P(
    Programs, Relocation,
    ::testing::Values(
        Reloc_case{"dynamic stays at its free link address", nullptr, true, 0x84000000, 0, false,
                   false, 0x84000000, "prog"},
        Reloc_case{"reloc moves a dynamic program down", "y", true, 0x84000000, 0, false, false,
                   0x80100000, "prog (offset -0x3f00000)"},
        Reloc_case{"the kernel alignment of 2 MiB", "y", true, 0x84000000, 0x200000, false, false,
                   0x80200000, "prog (offset -0x3e00000)"},
        Reloc_case{"an empty reloc value counts as absent", "", true, 0x84000000, 0, false, false,
                   0x84000000, "prog"},
        Reloc_case{"reloc without dynamic segment stays", "y", false, 0x84000000, 0, false, false,
                   0x84000000, "prog"},
        Reloc_case{"linked below RAM moves up", nullptr, true, 0x20000000, 0, false, false,
                   0x80100000, "prog (offset +0x60100000)"},
        Reloc_case{"a collision moves it", nullptr, true, 0x84000000, 0, true, false, 0x80100000,
                   "prog (offset -0x3f00000)"},
        Reloc_case{"a module region is no collision", nullptr, true, 0x84000000, 0, false, true,
                   0x84000000, "prog"}),
    [](const ::testing::TestParamInfo<Reloc_case> &i) {
      std::string n;
      for (const char *p = i.param.what; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
      return n;
    });

TEST_F(Elf_loader_test, RelocationKeepsTheLargestSegmentAlignment) {
  // Segments at 0x84010000 (align 64 KiB) and 0x84030000: the block starts at
  // a 64 KiB boundary so both keep their alignment.
  elfw::Elf e;
  e.load(0x84010000, elfw::counting(0x10), 0x1000, elfw::pf_r, 0x10000);
  e.load(0x84030000, elfw::counting(0x10, 0x40), 0x1000, elfw::pf_r, 0x1000);
  e.dynamic();
  // Without this region 0x80100000 would be chosen, which is already a 64 KiB boundary and would
  // prove nothing. Now a search in 4 KiB steps would end at 0x80101000, and only the larger
  // alignment leads to 0x80110000.
  regions->add(Region(0x80100000, 0x80100fff, ".taken", Region::Arch));
  std::vector<uint8_t> attrs = reloc_block("1");
  Module m = put_module(file_at, e.build(), "lib", attrs.data() + 4, attrs.size() - 4);
  uint64_t off = 0;
  expect_completes([&] {
    scan_elf(m, Region::Root, &off, 0, 0);
    load_elf(m, "[ROOTTASK]", off);
  });
  // base 0x84010000, first free 64 KiB boundary behind 0x80100fff
  EXPECT_EQ(off, 0x80110000ull - 0x84010000ull);
  EXPECT_EQ(peek(0x80110000, 0x10), elfw::counting(0x10));
  // All segments move by one common offset, so the distance of 0x20000 between the two is kept.
  EXPECT_EQ(peek(0x80130000, 0x10), elfw::counting(0x10, 0x40));
}

TEST_F(Elf_loader_test, StaticProgramLinkedOutsideRamStopsAtTheLoad) {
  elfw::Elf e;
  e.load(0x20000000, elfw::counting(0x10), 0x1000);
  Module m = put_module(file_at, e.build(), "static");
  uint64_t off = 1;
  expect_panic(
      [&] {
        // The scan does not object to the address: without a dynamic segment it leaves the offset
        // at 0 and records the region outside RAM. Only the load compares the range with the RAM
        // banks. The checks stand inside the body because the load does not return.
        scan_elf(m, Region::Root, &off, 0, 0);
        EXPECT_EQ(off, 0u);
        EXPECT_NE(regions->find(Region(0x20000000, 0x20000000)), nullptr);
        load_elf(m, "[ROOTTASK]", off);
      },
      "  Loading static\nTo be loaded binary region is out of memory region.\n"
      " Binary region: 20000000 - 20001000\n"
      "  RAM: 0000000080000000 - 000000008fffffff: 262144kB\n"
      "Binary outside memory\n");
  EXPECT_EQ(console().find("Total RAM"), std::string::npos);
}

TEST_F(Elf_loader_test, ASegmentOverARecordedRegionStopsWithBothRegions) {
  elfw::Elf e;
  e.load(0x84000000, elfw::counting(0x10), 0x2000);
  Module m = put_module(file_at, e.build(), "static");
  // Overlaps the second page of the segment. A dynamic program would be moved out of the way, but
  // this one is tied to its link address, so the scan has to stop.
  regions->add(Region(0x84001000, 0x84001fff, ".reserved", Region::Arch));
  uint64_t off = 1;
  expect_panic([&] { scan_elf(m, Region::Root, &off, 0, 0); }, "region overlap\n");
  std::string out = console();
  size_t a = out.find("  New region for list regions:\t");
  size_t b = out.find("  overlaps with:         \t");
  size_t d = out.find("Regions of list 'regions'\n");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(d, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  // The search starts at the "overlaps with" line, so the name has to appear there or later. It is
  // looked up without its leading dot, which the listing does not print.
  EXPECT_NE(out.find("reserved", b), std::string::npos);
}

TEST_F(Elf_loader_test, NoRoomForARelocatedProgram) {
  elfw::Elf e;
  e.load(0x20000000, elfw::counting(0x10), 0x1000);
  e.dynamic();
  // With the bootstrap region below it, this leaves no free byte in RAM. The program has to move,
  // as it is linked outside RAM, and finds no gap.
  regions->add(Region(ram_base + 0x100000, ram_base + ram_size - 1, ".reserved", Region::Arch));
  Module m = put_module(file_at, e.build(), "dyn");
  uint64_t off = 0;
  expect_panic([&] { scan_elf(m, Region::Root, &off, 0, 0); }, "Not enough free memory to load binary\n");
}

TEST_F(Elf_loader_test, ALoadWithoutRecordedRegionIsReported) {
  elfw::Elf e;
  e.load(0x84000000, elfw::counting(0x10), 0x1000);
  Module m = put_module(file_at, e.build(), "unscanned");
  // The file is valid and its target lies in RAM, but no scan has recorded a region for it. The
  // listing therefore shows the bootstrap region alone.
  expect_panic([&] { load_elf(m, "[ROOTTASK]", 0); },
               "could not find 84000000\nRegions of list 'regions'\n"
               "    [ 80000000,  800fffff] {   100000} Boot   bootstrap\n"
               "Oops: region for module not found\n\n");
}

TEST_F(Elf_loader_test, ReleasesTheModuleFileEvenWhenOnlyItsBytesAreRecorded) {
  elfw::Elf e;
  e.load(0x84000000, elfw::counting(0x10), 0x1000);
  Module m = put_module(file_at, e.build(), "p");
  // Recorded with its exact size: the page-rounded range is not inside it.
  regions->add(Region(m.start, m.end - 1, mod_region_name, Region::Root, 7));
  // The file has 64 + 56 + 16 = 136 bytes and ends at 0x8a000088, while its last page ends at
  // 0x8a001000. This neighbour starts right at the file's end, so releasing the rounded range
  // would take it away too. The load has to fall back to the exact bytes.
  regions->add(Region(m.end, m.end + 0x10, ".next", Region::Arch));
  uint64_t off = 0;
  expect_completes([&] {
    scan_elf(m, Region::Root, &off, 0, 0);
    load_elf(m, "[ROOTTASK]", off);
  });
  EXPECT_EQ(regions->find(Region(m.start, m.end - 1)), nullptr);
  EXPECT_NE(regions->find(Region(m.end, m.end)), nullptr);
}

// ---- names -------------------------------------------------------------------------------

TEST_F(Elf_loader_test, PrintModuleNameShowsTheFirstWordOrTheFallback) {
  const std::string long_word(70, 'a');
  // Of a first word longer than 56 characters only the end is shown: the 70 characters of
  // long_name shrink to their last 56, which are 46 times 'a' and the ten digits.
  const std::string tail = std::string(46, 'a') + "0123456789";
  const std::string long_name = long_word.substr(0, 60) + "0123456789 arg";
  struct Case { const char *name; const char *out; } cases[] = {
    {nullptr, "[KERNEL]"},
    {"", ""},           // a name, if an empty one: printed as it is
    {" orvane", ""},    // its first word is empty
    {"orvane", "orvane"},
    {"orvane -serial_esc -x", "orvane"},
    {"rom/orvane  two", "rom/orvane"},
    {long_name.c_str(), tail.c_str()},
  };
  for (const Case &c : cases) {
    clear_console();
    // The fallback stands in only for a null name. An empty name, or one that starts with a space,
    // prints nothing.
    expect_completes([&] { print_module_name(c.name, "[KERNEL]"); });
    EXPECT_EQ(console(), c.out) << (c.name ? c.name : "(null)");
  }
}

} // namespace
