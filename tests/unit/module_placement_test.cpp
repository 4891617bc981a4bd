// Moving the modules behind the module address: order of the moves, page
// rounding, zeroed tails, the records following the data, and failures.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/boot_image_rig.h"

namespace {

using qvtest::module_spec;

// Hexadecimal without prefix or padding, as the placement messages print addresses.
std::string hx(uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// Each test calls boot() and then moves the modules. The list is a member so that a test can
// replace it before boot(); expect_packed_from() has the sizes of these four built in and fits no
// other list.
class Placement : public ::testing::Test {
protected:
  qvtest::Boot_image_rig rig;
  std::vector<bimg::Module_spec> mods = {module_spec(1, "orvane", 0x1290, 1), module_spec(2, "vigil0", 0x3000, 2),
                                         module_spec(3, "root", 0x801, 3), module_spec(0, "lib", 0x10, 4)};

  // RAM 0x80000000-0x83ffffff; the image placed at load.
  void boot(uint64_t load) {
    rig.machine(0x80000000, 0x4000000);
    // Poison all RAM so that zero fill shows.
    memset(port::phys_bytes(0x80000000), 0xee, 0x4000000);
    bimg::Payload_spec s;
    s.loader_cmdline = "bootstrap";
    s.modules = mods;
    rig.place(load, s);
    // The image's zero gaps are part of the payload; restore them.
    std::vector<uint8_t> p = bimg::build_payload(s);
    // Without this the 0xee poison would remain in the gaps of the image, which a real payload
    // holds as zeros.
    memcpy(port::phys_bytes(rig.payload), p.data(), p.size());
    init_modules_infos();
    rig.modules()->reserve_regions();
  }

  // The placement lines, in print order, as module indices.
  std::vector<unsigned> move_order(const std::string &out) {
    std::vector<unsigned> order;
    // The searched text is 16 characters long, so the two-digit index starts at p + 16. The
    // heading "Moving up to" has a capital letter and does not match, and a module that is not
    // copied prints no line and is absent from the result.
    for (size_t p = out.find("  moving module "); p != std::string::npos; p = out.find("  moving module ", p + 1))
      order.push_back(std::stoul(out.substr(p + 16, 2)));
    return order;
  }

  // Checks that the modules lie in index order, each starting on the page after the one before.
  // From 0x81300000 the starts are 81300000, 81302000, 81305000 and 81306000.
  void expect_packed_from(uint64_t dest) {
    const uint64_t sizes[] = {0x1290, 0x3000, 0x801, 0x10};
    const uint64_t rounded[] = {0x2000, 0x3000, 0x1000, 0x1000};
    uint64_t at = dest;
    for (unsigned i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      Module m = rig.modules()->module(i);
      EXPECT_EQ(m.start, at);
      EXPECT_EQ(m.size(), sizes[i]);
      EXPECT_EQ(0, memcmp(port::phys_bytes(at), mods[i].data.data(), sizes[i]));
      // From the end of the data to the end of its page, for module 0 the bytes 0x1290 to 0x1fff.
      // Memory started as 0xee, so a zero here was written by the move.
      for (uint64_t b = at + sizes[i]; b < at + rounded[i]; ++b)
        ASSERT_EQ(*port::phys_bytes(b), 0) << "tail byte " << hx(b);
      at += rounded[i];
    }
  }
};

TEST_F(Placement, ImageBelowModuleAddressMovesUpHighestFirst) {
  boot(0x80200000);
  rig.console.clear();
  rig.modules()->move_modules(0x81300000);
  const std::string out = rig.out();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "  Moving up to 4 modules behind 81300000\n");
  // Moving up, the last module has to go first: a lower one could otherwise land on data that has
  // not been moved yet.
  EXPECT_EQ(move_order(out), (std::vector<unsigned>{3, 2, 1, 0}));
  // Module 0 is 0x1290 bytes and takes 0x2000.
  const uint64_t src0 = rig.data_addr(0);
  // The printed ranges include their last byte, so 0x1290 bytes end at offset 0x128f, and the size
  // in brackets is decimal: 0x1290 is 4752. The source is still the address inside the image.
  EXPECT_NE(out.find("  moving module 00 { " + hx(src0) + "-" + hx(src0 + 0x128f) + " } -> { 81300000-8130128f } [4752]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  moving module 01 { " + hx(rig.data_addr(1)) + "-" + hx(rig.data_addr(1) + 0x2fff) +
                     " } -> { 81302000-81304fff } [12288]\n"),
            std::string::npos)
      << out;
  expect_packed_from(0x81300000);
}

TEST_F(Placement, ImageAboveModuleAddressMovesDownLowestFirst) {
  boot(0x82000000);
  rig.console.clear();
  rig.modules()->move_modules(0x80100000);
  // Moving down reverses the danger, so the lowest module goes first.
  EXPECT_EQ(move_order(rig.out()), (std::vector<unsigned>{0, 1, 2, 3}));
  expect_packed_from(0x80100000);
}

TEST_F(Placement, OverlappingSourceAndTargetMovesSafely) {
  // The block starts one page above the first module, so every module
  // moves up by less than its own size and lands on its neighbour's bytes.
  boot(0x80200000);
  // Module 0 is 0x1290 bytes long and moves by 0x1000, so its source and target share 0x290 bytes.
  // The check afterwards compares with the module specs, as the source bytes are partly
  // overwritten by then.
  const uint64_t dest = rig.data_addr(0) + 0x1000;
  rig.modules()->move_modules(dest);
  EXPECT_EQ(move_order(rig.out()), (std::vector<unsigned>{3, 2, 1, 0}));
  expect_packed_from(dest);
}

TEST_F(Placement, ModuleAlreadyInPlaceIsRecordedNotCopied) {
  mods = {module_spec(1, "orvane", 0x2000, 1)};
  boot(0x80200000);
  const uint64_t at = rig.data_addr(0);
  rig.console.clear();
  rig.modules()->move_modules(at);
  // The heading is the whole output: no line for a move, though the region must still be recorded.
  EXPECT_EQ(rig.out(), "  Moving up to 1 modules behind " + hx(at) + "\n");
  EXPECT_EQ(rig.modules()->module(0).start, at);
  Region *r = regions->contains(Region(at, at + 0x1fff));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name(), mod_region_name);
  EXPECT_EQ(r->type(), Region::Root);
  EXPECT_EQ(r->begin(), at);
  EXPECT_EQ(r->end(), at + 0x1fff);
}

TEST_F(Placement, ModulesMergeIntoOneRootRegionAfterTheBlockIsBuilt) {
  boot(0x80200000);
  Internal_module_list none;
  rig.modules()->construct_mbi(0x81300000, &none);
  std::vector<const Region *> found;
  for (const Region *r = regions->begin(); r != regions->end(); ++r)
    if (r->name() == mod_region_name)
      found.push_back(r);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->type(), Region::Root);
  EXPECT_EQ(found[0]->sub_type(), 7);
  EXPECT_EQ(found[0]->begin(), 0x81300000u);
  // The region spans the zeroed tails between modules, but the last module counts with its real
  // size: 0x2000 + 0x3000 + 0x1000 + 0x10 puts the last byte at 0x8130600f.
  EXPECT_EQ(found[0]->end(), 0x81300000u + 0x2000 + 0x3000 + 0x1000 + 0x10 - 1);
}

TEST_F(Placement, NoRoomAboveTheModuleAddress) {
  boot(0x80200000);
  // Only one page is left between 0x83fff000 and the end of RAM. The need is counted with every
  // module rounded up, the last included: 0x2000 + 0x3000 + 0x1000 + 0x1000 = 0x7000.
  sim::Outcome o = sim::run([&] { rig.modules()->move_modules(0x83fff000); });
  EXPECT_EQ(o.end, sim::End::Panic);
  const std::string out = rig.out();
  EXPECT_NE(out.find("fatal: could not find free RAM region for modules\n       need 7000 bytes above 83fff000\n"
                     "Regions of list 'RAM'\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Regions of list 'regions'\n"), std::string::npos);
  EXPECT_NE(out.find("Key press reboots..."), std::string::npos);
}

TEST_F(Placement, MoveTargetChecks) {
  struct Case { const char *what; uint64_t dest; const char *message; };
  const Case cases[] = {
      {"outside RAM", 0x90000000, "Panic: Would move outside of RAM\n"},
      {"onto a recorded region", 0x81000000, "cannot move module\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    boot(0x80200000);
    // Added after boot(), which sets the machine up anew for each case. It covers just the first
    // page of the second target, so a partial overlap has to be enough to refuse the move.
    regions->add(Region(0x81000000, 0x81000fff, ".other", Region::Root));
    // Calls the single move directly, so that its own checks of the target are reached without the
    // search for room in move_modules().
    sim::Outcome o = sim::run([&] { rig.modules()->move_module(1, c.dest); });
    EXPECT_EQ(o.end, sim::End::Panic);
    EXPECT_NE(rig.out().find(c.message), std::string::npos) << rig.out();
  }
  // Reads the console after the loop, so the overlap has to stay the last case. Module 1 has
  // 0x3000 bytes, which makes 0x81002fff its last target byte.
  EXPECT_NE(rig.out().find("ERROR: module target [0x81000000-0x81002fff) overlaps\n"), std::string::npos)
      << rig.out();
}

} // namespace
