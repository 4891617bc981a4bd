/*
 * Checks both halves of the kernel info page work on a simulated machine: locating the page in a
 * loaded kernel, then filling it in for the boot. The first group builds a small ELF kernel, runs
 * scan_elf and load_elf on it, and asks find_kip for the page. The second skips the loader, writes
 * a page straight into RAM and reads back what init_kip stored there. Both rely on the loader's
 * global ram and regions lists, which must be set up before the tested call. Failures are
 * recognised by the panic text on the captured console.
 */
#include "tests/unit/handoff_fixture.h"

#include "loader/elf_loader.h"
#include "loader/init_kip.h"

namespace {

// The file sits 156 MiB above the kernel's link address and still inside the 256 MiB bank, so
// copying the small image into place does not overwrite its source.
constexpr uint64_t kernel_file = 0x8a000000;
constexpr uint64_t kernel_base = 0x80400000;

class Init_kip_test : public Handoff_test {
protected:
  void SetUp() override {
    Handoff_test::SetUp();
    // The base fixture only creates the simulated memory; this enters it in the loader's own list.
    // Region ends are inclusive, hence the - 1.
    add_ram(ram_base, ram_base + ram_size - 1);
  }

  // Pre-scans and loads a kernel like the boot does; returns its module view.
  Module load_kernel(const elfw::Kernel &k, uint64_t *offset) {
    static std::vector<uint8_t> file;
    file = k.build();
    Module m = put_module(kernel_file, file, "orvane -serial_esc");
    // scan_elf has to run first: it sets the offset that load_elf, and later find_kip, are given.
    expect_completes([&] {
      scan_elf(m, Region::Kern, offset, 0, 0x200000);
      load_elf(m, "[KERNEL]", *offset);
    });
    // Drops the loader's output, so that tests can compare the whole console with what find_kip
    // prints.
    clear_console();
    return m;
  }

  qv_kernel_info_t *find(const Module &m, uint64_t offset, unsigned node) {
    // Starts from a non-null dummy, so a nullptr result can only come from find_kip itself.
    qv_kernel_info_t *k = reinterpret_cast<qv_kernel_info_t *>(1);
    expect_completes([&] { k = find_kip(m, offset, node); });
    return k;
  }
  static uint64_t pa(qv_kernel_info_t *k) { return port::ptr_to_phys(k); }
};

// ---- finding the page ----------------------------------------------------------------------

TEST_F(Init_kip_test, FindsEachNodesPageInTheInfoPageSegment) {
  elfw::Kernel k;
  k.pages = {elfw::Kip_page{}, elfw::Kip_page{}};
  k.pages[1].node = 1;
  uint64_t off = 0;
  Module m = load_kernel(k, &off);

  qv_kernel_info_t *p1 = find(m, off, 1);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(pa(p1), kernel_base + 0x2000);
  EXPECT_EQ(console(), "  found node 1 kernel info page (via ELF) at 0x80402000\n");

  qv_kernel_info_t *p0 = find(m, off, 0);
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(pa(p0), kernel_base + 0x1000);
  // The segment holds pages for nodes 0 and 1 only; asking for another node gives nullptr, not a
  // panic.
  EXPECT_EQ(find(m, off, 2), nullptr);
}

// Once the segment exists, a missing node is an ordinary, silent result. It neither panics nor
// falls back to accepting the page of node 3.
TEST_F(Init_kip_test, ASegmentWithoutThePageForTheNodeYieldsNone) {
  elfw::Kernel k;
  k.pages[0].node = 3;
  uint64_t off = 0;
  Module m = load_kernel(k, &off);
  EXPECT_EQ(find(m, off, 0), nullptr);
  EXPECT_EQ(console(), "");
}

TEST_F(Init_kip_test, FollowsTheKernelsLoadOffset) {
  elfw::Kernel k;
  k.base = k.entry = 0x20000000;   // below RAM: the kernel moves
  k.dynamic = true;
  uint64_t off = 0;
  Module m = load_kernel(k, &off);
  ASSERT_NE(off, 0u);
  qv_kernel_info_t *p = find(m, off, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pa(p), 0x20001000 + off);
  // The page lies 0x1000 into an image linked on a 2 MiB boundary, so this remainder shows that
  // the move kept the 2 MiB alignment passed to scan_elf.
  EXPECT_EQ(pa(p) % 0x200000, 0x1000u);
}

TEST_F(Init_kip_test, WithoutTheSegmentTheMagicInTheKernelIsFound) {
  elfw::Kernel k;
  k.kip_header = false;
  k.kip_offset = 0x5000;
  k.pages[0].node = 7;   // not looked at
  uint64_t off = 0;
  Module m = load_kernel(k, &off);
  // A magic at an unaligned place does not count.
  poke(kernel_base + 0x2010, {0x51, 0x76, 0xe6, 0x4b});
  // The decoy at 0x2010 lies below the real page at 0x5000, so an ascending search that accepted
  // it would return the wrong address. It is planted after loading so that the image copy cannot
  // overwrite it.
  qv_kernel_info_t *p = find(m, off, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pa(p), kernel_base + 0x5000);
  EXPECT_EQ(console(), "  found kernel info page at 80405000\n");
}

TEST_F(Init_kip_test, AKernelWithoutPageStops) {
  elfw::Kernel k;
  k.kip_header = false;
  k.pages[0].magic = false;
  uint64_t off = 0;
  Module m = load_kernel(k, &off);
  expect_only_panic([&] { find_kip(m, off, 0); },
                    "could not find kernel info page, maybe your kernel is too old\n");
}

TEST_F(Init_kip_test, AnInfoPageSegmentOutsideTheKernelStops) {
  elfw::Kernel k;
  k.kip_header = false;
  elfw::Elf e = k.elf();
  // Adds only a program header: the address is valid RAM, but no loaded part of the kernel covers
  // it.
  e.header(elfw::pt_kip, 0x88000000, 0x1000);   // RAM, but not the kernel's
  std::vector<uint8_t> file = e.build();
  Module m = put_module(kernel_file, file, "orvane");
  uint64_t off = 0;
  expect_completes([&] {
    scan_elf(m, Region::Kern, &off, 0, 0x200000);
    load_elf(m, "[KERNEL]", off);
  });
  // The console still holds the loader's output here, so the panic text is searched for instead of
  // compared with the whole console.
  expect_panic([&] { find_kip(m, off, 0); },
               "kernel info page at 88000000 lies outside the loaded kernel\n");
}

// ---- filling the page -------------------------------------------------------------------------

class Fill_kip_test : public Handoff_test {
protected:
  static constexpr uint64_t page = 0x80401000;
  static constexpr uint64_t mbi_at = 0x80600000;

  void SetUp() override {
    Handoff_test::SetUp();
    // The kernel image around the page; it gets a descriptor of its own.
    regions->add(Region(0x80400000, 0x8040ffff, "orvane", Region::Kern));
  }
  // The pattern goes in after the page, over 64 slots of 16 bytes, so a slot that init_kip leaves
  // alone reads as 0xab throughout.
  void put_page(const elfw::Kip_page &p) {
    poke(page, elfw::kip_page(p));
    // What the kernel image holds in its slots: a pattern, to see what changes.
    fill(page + p.md_area, 64 * 16, 0xab);
  }
  qv_kernel_info_t *kip() { return static_cast<qv_kernel_info_t *>(port::phys_to_ptr(page)); }
  qvutil_qvmod_info *mbi() { return static_cast<qvutil_qvmod_info *>(port::phys_to_ptr(mbi_at)); }

  sim::Outcome init(boot_info_t bi = {0x80400000, 0x80800000, 0}) {
    return run([&] { init_kip(kip(), &bi, mbi(), ram, regions); });
  }
  // A slot is two 64-bit words: the start address with type bits in its low part, then the
  // inclusive end. Slot 1, word 1 is at page + 0x300 + 16 + 8 = page + 0x318.
  uint64_t md(unsigned slot, unsigned word, uint32_t area = 0x300) {
    return rd64(page + area + 16 * slot + 8 * word);
  }
};

TEST_F(Fill_kip_test, VersionWordIsComparedWithoutBits16To23) {
  // The accepted values differ only in bits 16 to 23. Each refused one changes a bit outside that
  // range, such as bit 0 in 0x87034445 or bit 31 in 0x07034444.
  struct Case { uint32_t version; bool ok; } cases[] = {
    {0x87034444, true}, {0x87004444, true}, {0x87ff4444, true},
    {0x87034445, false}, {0x88034444, false}, {0x87034544, false}, {0x07034444, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    add_ram(ram_base, ram_base + ram_size - 1);
    elfw::Kip_page p;
    p.version = c.version;
    put_page(p);
    clear_console();
    sim::Outcome o = init();
    if (c.ok) {
      EXPECT_EQ(o.end, sim::End::None) << console();
    } else {
      EXPECT_EQ(o.end, sim::End::Panic);
      EXPECT_EQ(console(), std::string("cannot load kernels other than Orvane\n") + restart_path);
      EXPECT_EQ(md(0, 0), 0xababababababababull);   // nothing written
    }
    // Starts the RAM list afresh, because the next pass adds the same bank again.
    ram->init(ram_storage, ram_capacity, "RAM");
  }
}

TEST_F(Fill_kip_test, DescriptorAreaMustLieBehindTheFixedPart) {
  // 0x2f8 is the smallest accepted distance from the page start: the area may begin right behind
  // the fixed part, but one byte earlier overlaps it.
  for (uint32_t area : {0x2f7u, 0x2f8u, 0x300u}) {
    SCOPED_TRACE(area);
    add_ram(ram_base, ram_base + ram_size - 1);
    elfw::Kip_page p;
    p.md_area = area;
    put_page(p);
    clear_console();
    sim::Outcome o = init();
    if (area < 0x2f8) {
      EXPECT_EQ(o.end, sim::End::Panic);
      // The expected text pins the assertion's position, signature and condition in
      // loader/init_kip.cpp, so an edit there that shifts any of them fails this case.
      EXPECT_NE(console().find("loader/init_kip.cpp:40: void init_kip(qv_kernel_info_t*, boot_info_t*, "
                               "qvutil_qvmod_info*, Region_list*, Region_list*): Assertion "
                               "`(unsigned long)md - (unsigned long)qvi >= sizeof(*qvi)' failed.\n"),
                std::string::npos)
          << console();
    } else {
      EXPECT_EQ(o.end, sim::End::None) << console();
      EXPECT_EQ(md(0, 0, area), 0x80000000u | 1);
    }
    ram->init(ram_storage, ram_capacity, "RAM");
  }
}

TEST_F(Fill_kip_test, DescriptorsEncodeRamAndRegions) {
  // RAM whose edges are not on a KiB: only the whole KiB inside it count.
  add_ram(0x80000123, 0x8ffffeff);
  // Lies beyond the simulated bank, which ends at 0x8fffffff. That is enough here, as the range
  // serves only as a list entry.
  add_ram(0x90000000, 0x9fffffff);
  regions->add(Region(0x80000123, 0x800fffff, ".bootstrap", Region::Boot));
  regions->add(Region::start_size(0x81300000, 0x1000, ".mbi_rt", Region::Root, 7, Region::Flag_clear));
  regions->add(Region(0x80800000, 0x80803fff, "vigil0", Region::Vigil0, 0, Region::Flag_set));
  regions->add(Region(0x82000000, 0x82000400, ".reserved", Region::Arch, 0x21));
  regions->add(Region(0x83000000, 0x83000fff, ".info", Region::Info, 0x13, Region::Flag_set));
  regions->add(Region(0x84000000, 0x84000fff, ".ram", Region::Ram));
  regions->add(Region(0x85000000, 0x85000fff, "odd", Region::Type(9), 5));
  regions->add(Region(0x86000000, 0x86000fff, "kernel-sub", Region::Kern, 5, Region::Flag_set));
  put_page(elfw::Kip_page{});

  sim::Outcome o = init();
  ASSERT_EQ(o.end, sim::End::None) << console();

  // RAM comes first, then the regions by ascending address, whatever order they were added in;
  // .bootstrap and .ram get no slot. In the first word the type takes bits 0 to 3, the sub-type
  // bits 4 to 7 and the flag bit 8: 0x13d is type 0xd, sub-type 3, flag set. For the first RAM
  // range, 0x80000123 rounds up to 0x80000400, and the end 0x8ffffeff falls back to 0x8ffffbff.
  const uint64_t expected[][2] = {
    {0x80000400 | 1, 0x8ffffbff},          // RAM, rounded inwards
    {0x90000000 | 1, 0x9fffffff},
    {0x80400000 | 2, 0x8040ffff},          // the kernel ("end - 1" with ten bits set)
    {0x80800000 | 0x103, 0x80803fff},      // root pager, flag set
    {0x81300000 | 0x7e, 0x81300fff},       // root, sub-type 7
    {0x82000000 | 0x1f, 0x820003ff},       // arch, sub-type 0x21 -> 1; last KiB not described
    {0x83000000 | 0x13d, 0x83000fff},      // info, sub-type 0x13 -> 3, flag set
    {0x85000000 | 2, 0x85000fff},          // type 9 counts as kernel memory, no sub-type
    {0x86000000 | 0x102, 0x86000fff},      // kernel: no sub-type, flag kept
  };
  const unsigned n = sizeof expected / sizeof expected[0];
  for (unsigned i = 0; i < n; ++i) {
    EXPECT_EQ(md(i, 0), expected[i][0]) << "slot " << i;
    EXPECT_EQ(md(i, 1), expected[i][1]) << "slot " << i;
  }
  // No count, no end marker: the next slot keeps the image's bytes.
  EXPECT_EQ(peek(page + 0x300 + 16 * n, 16), elfw::bytes(16, 0xab));
}

TEST_F(Fill_kip_test, EntriesModuleBlockAndPlatformName) {
  add_ram(ram_base, ram_base + ram_size - 1);
  elfw::Kip_page p;
  p.node = 2;
  put_page(p);
  // Presets the fields with ones, so that the zero entry address and the zero padding of the name
  // are seen to be written, not just left over.
  fill(page + 0x1e0, 16, 0xff);
  fill(page + 0x48, 8, 0xff);
  fill(page + 0x88, 8, 0xff);

  sim::Outcome o = init({0x80400000, 0x80800000, 0});
  ASSERT_EQ(o.end, sim::End::None) << console();
  EXPECT_EQ(rd64(page + 0x1c0), mbi_at);
  EXPECT_EQ(rd64(page + 0x48), 0x80800000u);
  EXPECT_EQ(rd64(page + 0x88), 0u);
  EXPECT_EQ(console(), "  Vigil0 config    node: 2   ip:80800000\n"
                       "  Roottask config  node: 2   ip:00000000\n");
  std::vector<uint8_t> name = {'s', '3', '2', 'g'};
  name.resize(16, 0);
  EXPECT_EQ(peek(page + 0x1e0, 16), name);
}

TEST_F(Fill_kip_test, MoreDescriptorsThanSlotsStopBeforeWritingAny) {
  add_ram(ram_base, ram_base + ram_size - 1);
  regions->add(Region(0x81300000, 0x81300fff, ".mbi_rt", Region::Root, 7));
  regions->add(Region(0x80100000, 0x801fffff, ".bootstrap", Region::Boot));   // needs no slot
  elfw::Kip_page p;
  // Three are needed: the RAM bank, the kernel region from SetUp and .mbi_rt.
  p.md_slots = 2;
  put_page(p);
  sim::Outcome o = init();
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_NE(console().find("kernel info page: 3 memory descriptors needed, the kernel has 2 slots\n"),
            std::string::npos)
      << console();
  // The count is checked before the first store, so a refusal leaves no partly filled table.
  EXPECT_EQ(peek(page + 0x300, 64 * 16), elfw::bytes(64 * 16, 0xab));

  // Exactly as many as there are slots is fine.
  regions->sub(Region(0x81300000, 0x81300fff));
  // Restores the page and the pattern, so the second run is judged on its own writes.
  put_page(p);
  clear_console();
  o = init();
  EXPECT_EQ(o.end, sim::End::None) << console();
  EXPECT_EQ(md(1, 0), 0x80400000u | 2);
  // Offset 0x320 is slot 2, the first one past the two in use.
  EXPECT_EQ(peek(page + 0x320, 16), elfw::bytes(16, 0xab));
}

TEST_F(Fill_kip_test, ADescriptorAreaOutsideTheKernelStops) {
  add_ram(ram_base, ram_base + ram_size - 1);
  elfw::Kip_page p;
  p.md_area = 0x10000;   // far behind the kernel image
  // Written without put_page, whose pattern would land at the far address, outside the kernel
  // image. The area starts at 0x80401000 + 0x10000 = 0x80411000, past the image's last byte at
  // 0x8040ffff.
  poke(page, elfw::kip_page(p));
  sim::Outcome o = init();
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_NE(console().find("kernel info page: memory descriptor area at 80411000 lies outside the loaded kernel\n"),
            std::string::npos)
      << console();
}

} // namespace
