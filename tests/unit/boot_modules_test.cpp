// The module views, selection by kind and node (the "nodes" grammar) and
// the recording of the image's memory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/boot_image_rig.h"

namespace {

using qvtest::module_spec;

class Boot_modules_test : public ::testing::Test {
protected:
  qvtest::Boot_image_rig rig;
  void SetUp() override { rig.machine(0x80000000, 0x4000000); }

  // Places the modules and runs start-up at once, so the module views can be used as soon as this
  // returns. A module's index is its position in mods.
  void place(const std::vector<bimg::Module_spec> &mods) {
    bimg::Payload_spec s;
    s.loader_cmdline = "bootstrap";
    s.modules = mods;
    rig.place(0x80200000, s);
    init_modules_infos();
  }
};

// The value is a std::string because some cases have a NUL inside, which a plain C string would
// cut off; those cases give the length explicitly.
struct Nodes_case {
  const char *what;
  std::string value;
  std::set<unsigned> nodes;   // of 0..9
  std::string message;        // printed for a node outside the set, if any
};

// Each value goes on module 1, the single module of kind 3, and is then looked up for nodes 0 to
// 9. A lookup must return 1 for a node in the set and -1 for the others.
TEST_F(Boot_modules_test, NodesGrammar) {
  const Nodes_case cases[] = {
      {"range and single", "0-3:8", {0, 1, 2, 3, 8}, ""},
      {"empty value: every node", "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
      {"empty item selects node 0", ":5", {0, 5}, ""},
      {"empty item in the middle", "2::7", {0, 2, 7}, ""},
      {"open start", "-3", {0, 1, 2, 3}, ""},
      {"open end selects nothing", "3-", {}, ""},
      {"trailing colon adds nothing", "4:", {4}, ""},
      {"a letter", "x", {}, "Invalid 'nodes' range: x\n"},
      {"a letter after a valid item", "1:x", {1}, "Invalid 'nodes' range: x\n"},
      {"trailing junk after digits", "2a", {}, "Invalid 'nodes' range: 2a\n"},
      {"NUL inside an item", std::string("1\0" "2", 3), {}, "Invalid 'nodes' range: 1"},
      {"NUL after a colon ends the list", std::string("1:\0" "5", 4), {1}, ""},
      {"reversed range", "5-2", {}, ""},
  };
  for (const Nodes_case &c : cases) {
    SCOPED_TRACE(c.what);
    rig.machine(0x80000000, 0x4000000);
    place({module_spec(1, "k", 100, 1), module_spec(3, "root", 100, 2, {{"nodes", c.value}})});
    for (unsigned node = 0; node < 10; ++node) {
      // Messages are printed per lookup, so the console is cleared to tie the output to one node.
      rig.console.clear();
      int16_t got = rig.modules()->find_module(3, node);
      EXPECT_EQ(got, c.nodes.count(node) ? 1 : -1) << "node " << node;
      // Items are read from left to right and a match ends the search. With "1:x", node 1 is found
      // before the bad item is reached and prints nothing, while node 2 gets as far as x and
      // prints the message. The comparison covers just the start of the output.
      if (!c.nodes.count(node) && !c.message.empty()) {
        EXPECT_EQ(rig.out().substr(0, c.message.size()), c.message) << "node " << node;
      } else {
        EXPECT_EQ(rig.out(), "") << "node " << node;
      }
    }
  }
}

// A module without "nodes" fits every node, so order decides. For kind 2, module 2 takes nodes 1
// and 2, and module 3 behind it catches the rest: node 0 gives 3, node 1 gives 2.
TEST_F(Boot_modules_test, FindModuleTakesTheFirstMatchOfKindAndNode) {
  place({module_spec(0, "lib", 100, 1), module_spec(1, "k", 100, 2), module_spec(2, "p12", 100, 3, {{"nodes", "1-2"}}),
         module_spec(2, "pall", 100, 4), module_spec(3, "r", 100, 5, {{"reloc", "y"}, {"nodes", "0"}})});
  Boot_modules *bm = rig.modules();
  EXPECT_EQ(bm->find_module(1, 0), 1);
  EXPECT_EQ(bm->find_module(2, 0), 3);
  EXPECT_EQ(bm->find_module(2, 1), 2);
  EXPECT_EQ(bm->find_module(2, 2), 2);
  EXPECT_EQ(bm->find_module(2, 3), 3);
  EXPECT_EQ(bm->find_module(3, 0), 4);   // "nodes" found behind another entry
  EXPECT_EQ(bm->find_module(3, 1), -1);
  EXPECT_EQ(bm->find_module(0, 7), 0);
  EXPECT_EQ(bm->num_modules(), 5u);
}

TEST_F(Boot_modules_test, ModuleViewAndTwoByteAttributeLengths) {
  place({module_spec(1, "orvane", 0x1290, 1), module_spec(3, "root", 0x10, 2, {{"nodes", "1"}})});
  Module m0 = rig.modules()->module(0), m1 = rig.modules()->module(1);
  EXPECT_EQ(m0.start, rig.data_addr(0));
  // The size 0x1290 is no multiple of a page, which shows that the end is the exact byte end and
  // not rounded up.
  EXPECT_EQ(m0.end, rig.data_addr(0) + 0x1290);
  EXPECT_STREQ(m0.name, "orvane");
  EXPECT_EQ(m0.attributes, nullptr);
  // The view points behind the 4-byte "ATTR", at the first entry.
  EXPECT_EQ(port::ptr_to_phys(m1.attributes), rig.payload + rig.layout.attrs[1] + 4);
  EXPECT_EQ(rig.modules()->find_module(3, 0), -1);

  // The same entry with two-byte key and value lengths (descriptor 0x85).
  uint8_t *a = port::phys_bytes(rig.payload + rig.layout.attrs[1] + 4);
  // In 0x85 the top bit marks an entry and the two length codes are both 1, so each length takes 1
  // << 1 = 2 bytes, low byte first: key 5, value 1. The final 0 is the end byte. The value changes
  // from "1" to "0", so the swapped results below prove that this entry was read.
  const uint8_t entry[] = {0x85, 5, 0, 1, 0, 'n', 'o', 'd', 'e', 's', '0', 0};
  memcpy(a, entry, sizeof entry);
  EXPECT_EQ(rig.modules()->find_module(3, 0), 1);
  EXPECT_EQ(rig.modules()->find_module(3, 1), -1);
}

// Expects one region for the module information, then one per module in image order, with the
// module's index as sub_type.
TEST_F(Boot_modules_test, ReserveRegionsRecordsModuleInformationAndModules) {
  place({module_spec(1, "k", 0x2000, 1), module_spec(0, "m", 0x10, 2, {{"nodes", "0"}})});
  rig.modules()->reserve_regions();
  ASSERT_EQ(regions->count(), 3u);
  const Region &info = regions->begin()[0];
  EXPECT_STREQ(info.name(), ".modinfo");
  EXPECT_EQ(info.type(), Region::Boot);
  EXPECT_EQ(info.begin(), rig.header);
  EXPECT_EQ(info.end(), module_info_end() - 4);
  for (unsigned i = 0; i < 2; ++i) {
    const Region &r = regions->begin()[1 + i];
    EXPECT_EQ(r.name(), mod_region_name);
    EXPECT_EQ(r.type(), Region::Boot);
    EXPECT_EQ(r.sub_type(), i);
    EXPECT_EQ(r.begin(), rig.data_addr(i));
    // Region ends are inclusive, unlike Module::end: the 0x2000-byte module ends at its start plus
    // 0x1fff.
    EXPECT_EQ(r.end(), rig.data_addr(i) + (i ? 0x10 : 0x2000) - 1);
  }
}

TEST_F(Boot_modules_test, EmptyModuleStopsTheBoot) {
  place({module_spec(1, "k", 0x100, 1), module_spec(0, "nothing", 0x10, 2)});
  // The size is cleared in the placed record after start-up has run, so it is reserve_regions that
  // must notice the zero.
  fmt::wr32(port::phys_bytes(rig.payload + rig.layout.records[1]) + bimg::rec_off_size, 0);
  sim::Outcome o = sim::run([&] { rig.modules()->reserve_regions(); });
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_NE(rig.out().find("Module 1 'nothing' empty, modules must not have zero size.\n"), std::string::npos)
      << rig.out();
}

} // namespace
