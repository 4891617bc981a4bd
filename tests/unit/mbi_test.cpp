// The module information block: size and placement, entry order, the
// command-line copies, internal modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/boot_image_rig.h"

namespace {

using qvtest::module_spec;

// An internal module with a fixed range, like the device tree.
struct Fixed_module : Internal_module {
  uint64_t start, end;
  Fixed_module(const char *n, uint64_t s, uint64_t e) : Internal_module(n), start(s), end(e) {}
  // Fills in an entry whose range is known beforehand, with no module data involved.
  void set_range(uint8_t *entry) override {
    fmt::wr64(entry + mbi::ent_off_start, start);
    fmt::wr64(entry + mbi::ent_off_end, end);
    fmt::wr64(entry + mbi::ent_off_kind, 0x55);   // construct_mbi sets kind 0 afterwards
  }
};

class Mbi : public ::testing::Test {
protected:
  qvtest::Boot_image_rig rig;
  Internal_module_list internal;
  uint64_t block = 0;
  uint8_t *b = nullptr;

  // Follows the order of a boot: place the image, read its module records, reserve their regions,
  // then build the block. Reserving first lets the block be allocated clear of the modules. The
  // internal list must be filled before this call.
  void build(const std::vector<bimg::Module_spec> &mods) {
    rig.machine(0x80000000, 0x4000000);
    bimg::Payload_spec s;
    s.loader_cmdline = "bootstrap -modaddr 0x01100000";
    s.modules = mods;
    rig.place(0x80200000, s);
    init_modules_infos();
    rig.modules()->reserve_regions();
    b = reinterpret_cast<uint8_t *>(rig.modules()->construct_mbi(0x81300000, &internal));
    // Offsets in the block are checked through the pointer b, while addresses stored in the block
    // are physical and are compared with this value.
    block = port::ptr_to_phys(b);
  }
  uint32_t count() { return fmt::rd32(b + mbi::off_mods_count); }
  uint8_t *entry(unsigned i) { return b + mbi::header_size + i * mbi::entry_size; }
  uint64_t field(unsigned i, unsigned off) { return fmt::rd64(entry(i) + off); }
  std::string cmdline(unsigned i) {
    return reinterpret_cast<const char *>(port::phys_bytes(field(i, mbi::ent_off_cmdline)));
  }
};

// 18 modules as in a full system, plus the device tree: 48 + 19 * 32 bytes
// of header and entries and 312 + 8 bytes of command lines make 976 bytes.
TEST_F(Mbi, FullImageWithDeviceTree) {
  std::vector<bimg::Module_spec> mods = {module_spec(1, "orvane", 0x5000, 1), module_spec(2, "vigil0", 0x2200, 2),
                                         module_spec(3, "rootsvc", 0x1a00, 3)};
  mods[0].cmdline = "orvane -serial_esc12";    // 20 characters: 24 bytes
  mods[1].cmdline = "vigil0 -verbose-all";     // 19: 24
  mods[2].cmdline = "rootsvc rom/runner+";     // 19: 24
  for (int i = 0; i < 15; ++i) {
    // Different sizes and fill bytes keep the entries apart, so a swapped start or end address is
    // noticed.
    mods.push_back(module_spec(0, "lib" + std::to_string(i), 0x800 + 0x100 * i, uint8_t(10 + i)));
    mods.back().cmdline = "rom/libmod" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".so";   // 15: 16
  }
  Fixed_module fdt(".fdt", 0x83000000, 0x83001234);
  // Internal modules get their entries behind those from the image, so this one is expected at
  // index 18.
  internal.push_front(&fdt);
  build(mods);

  ASSERT_EQ(count(), 19u);
  EXPECT_EQ(fmt::rd64(b + mbi::off_mods), block + 48);
  // Region bounds are inclusive, so equal bounds describe the single address that is looked up.
  Region *r = regions->contains(Region(block, block));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name(), ".mbi_rt");
  EXPECT_EQ(r->type(), Region::Root);
  EXPECT_EQ(r->sub_type(), 7);
  EXPECT_EQ(r->begin(), block);
  EXPECT_EQ(r->end(), block + 4095);   // 976 bytes take one page
  EXPECT_EQ(block % 4096, 0u);

  // The command lines follow the entries directly, at offset 48 + 608 = 656.
  uint64_t copy = block + 48 + 19 * 32;
  for (unsigned i = 0; i < 18; ++i) {
    SCOPED_TRACE(i);
    Module m = rig.modules()->module(i);
    EXPECT_EQ(field(i, mbi::ent_off_kind), i < 3 ? i + 1 : 0u);
    EXPECT_EQ(field(i, mbi::ent_off_start), m.start);
    // The end in an entry is exclusive and exact, not rounded up to a page, unlike the inclusive
    // end of a Region.
    EXPECT_EQ(field(i, mbi::ent_off_end), m.start + mods[i].data.size());
    EXPECT_GE(m.start, 0x81300000u);
    EXPECT_EQ(field(i, mbi::ent_off_cmdline), copy);
    EXPECT_EQ(cmdline(i), mods[i].cmdline);
    // The length plus its NUL, rounded up to 8: 20 characters give (20 + 8) / 8 * 8 = 24.
    copy += (mods[i].cmdline.size() + 1 + 7) / 8 * 8;
  }
  EXPECT_EQ(field(18, mbi::ent_off_kind), 0u);
  EXPECT_EQ(field(18, mbi::ent_off_start), 0x83000000u);
  EXPECT_EQ(field(18, mbi::ent_off_end), 0x83001234u);
  EXPECT_EQ(cmdline(18), ".fdt");
  EXPECT_EQ(field(18, mbi::ent_off_cmdline), copy);
  // 656 + 3 * 24 + 15 * 16 = 968, and the 8 bytes for ".fdt" bring it to 976.
  EXPECT_EQ(copy + 8 - block, 976u);

  // Everything but the fields, the entries and the copies reads as zero.
  std::vector<bool> used(4096, false);
  auto mark = [&](uint64_t off, uint64_t n) { for (uint64_t i = 0; i < n; ++i) used[off + i] = true; };
  mark(mbi::off_mods, 8);
  mark(mbi::off_mods_count, 4);
  for (unsigned i = 0; i < 19; ++i) {
    // Fields that hold zero stay unmarked, which does no harm since the check below expects zero
    // there anyway.
    for (unsigned f = 0; f < 32; f += 8)
      if (fmt::rd64(entry(i) + f))
        mark(48 + i * 32 + f, 8);
    // Marks the characters without the NUL, so the terminator and the padding up to 8 bytes must
    // be zero too.
    mark(field(i, mbi::ent_off_cmdline) - block, cmdline(i).size());
  }
  for (unsigned i = 0; i < 4096; ++i) {
    if (!used[i]) {
      ASSERT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

TEST_F(Mbi, CommandLineCopySizes) {
  struct Case { std::string cmdline; uint64_t copy; };
  // The lengths sit on both sides of the rounding: 7 characters and a NUL fill 8 bytes, 8
  // characters need 16, 15 still fit 16, and 16 need 24.
  const Case cases[] = {{"", 8}, {"1234567", 8}, {"12345678", 16}, {std::string(15, 'x'), 16}, {std::string(16, 'y'), 24}};
  std::vector<bimg::Module_spec> mods;
  for (size_t i = 0; i < std::size(cases); ++i) {
    mods.push_back(module_spec(i == 0 ? 1 : 0, "m" + std::to_string(i), 0x100, uint8_t(i)));
    mods.back().cmdline = cases[i].cmdline;
  }
  // A copy's size is measured as the distance to the next one, so the last case needs a module
  // behind it.
  mods.push_back(module_spec(0, "last", 0x100, 9));
  build(mods);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cmdline(unsigned(i)), cases[i].cmdline);
    EXPECT_EQ(field(unsigned(i + 1), mbi::ent_off_cmdline) - field(unsigned(i), mbi::ent_off_cmdline), cases[i].copy);
  }
}

TEST_F(Mbi, KernelComesFirstEvenBehindAnOrdinaryModule) {
  build({module_spec(0, "runner", 0x100, 1), module_spec(1, "orvane", 0x200, 2), module_spec(0, "hello", 0x300, 3),
         module_spec(3, "root", 0x400, 4), module_spec(2, "vigil0", 0x500, 5)});
  ASSERT_EQ(count(), 5u);   // no internal modules: the records only
  // Modules with a non-zero kind move ahead of the ordinary ones, and both groups keep their image
  // order. "root" with kind 3 stays before "vigil0" with kind 2, so the entries are not sorted by
  // number.
  const char *order[] = {"orvane", "root", "vigil0", "runner", "hello"};
  const uint64_t kinds[] = {1, 3, 2, 0, 0};
  for (unsigned i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cmdline(i), order[i]);
    EXPECT_EQ(field(i, mbi::ent_off_kind), kinds[i]);
  }
}

TEST_F(Mbi, EmptyModuleStopsTheBoot) {
  // Does the steps of build() by hand, because the record has to be changed between reading the
  // module list and building the block.
  rig.machine(0x80000000, 0x4000000);
  bimg::Payload_spec s;
  s.loader_cmdline = "bootstrap";
  s.modules = {module_spec(1, "orvane", 0x100, 1), module_spec(0, "hollow", 0x10, 2)};
  rig.place(0x80200000, s);
  init_modules_infos();
  // Clears the size in the placed record itself. Index 1 counts from zero, as does the number in
  // the panic message.
  fmt::wr32(port::phys_bytes(rig.payload + rig.layout.records[1]) + bimg::rec_off_size, 0);
  sim::Outcome o = sim::run([&] { rig.modules()->construct_mbi(0x81300000, &internal); });
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_NE(rig.out().find("Module 1 'hollow' empty, modules must not have zero size.\n"), std::string::npos)
      << rig.out();
}

} // namespace
