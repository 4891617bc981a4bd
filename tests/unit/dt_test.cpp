// The device-tree access layer against trees compiled from the source shown
// beside each case, and against damaged blobs that end exactly at the end
// of a RAM bank (a read past the blob faults and fails the test).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/dt_fixture.h"

#include "loader/dt.h"
#include "port/port.h"

#include <libfdt.h>

namespace {

using dt_test::Dt_fixture;
using testsupport::compile_dts;
using testsupport::fdt_header_field;
using testsupport::set_fdt_header_field;

// The base for most of the damaged blobs. It has a single "reg" property, so the offset
// find_tags() returns for it is unambiguous.
const char *const memory_tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  memory@80000000 {
    device_type = "memory";
    reg = <0x0 0x80000000 0x0 0x10000000>;
  };
};
)";

// ---- attaching ----------------------------------------------------------------

class Dt_init : public Dt_fixture {};

TEST_F(Dt_init, NullAddressAttachesNothingSilently) {
  // Address 0 stands for "no tree given", which is no error: nothing is attached and nothing
  // printed.
  run_ok([&] { dt.init(0); });
  EXPECT_FALSE(dt.have_fdt());
  EXPECT_EQ(dt.address(), 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(Dt_init, SoundTreeIsAttachedAtItsPhysicalAddress) {
  uint64_t pa = attach(memory_tree);
  ASSERT_TRUE(dt.have_fdt());
  EXPECT_EQ(dt.address(), pa);
  // address() is the physical address and fdt() the pointer it maps to; both must name the same
  // blob.
  EXPECT_EQ(dt.fdt(), port::phys_to_ptr(pa));
  EXPECT_EQ(dt.total_size(), blob.size());
  EXPECT_EQ(console(), "");
}

TEST_F(Dt_init, BadMagicIsReportedAndDropped) {
  blob = compile_dts(memory_tree);
  // The header is big-endian, so byte 0 is the top byte of the magic number. The blob is then
  // placed by hand, because attach() would compile a new one over the change.
  blob[0] ^= 0xff;
  uint64_t pa = place(blob);
  run_ok([&] { dt.init(pa); });
  EXPECT_FALSE(dt.have_fdt());
  EXPECT_EQ(console(), "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n");
}

TEST_F(Dt_init, MisalignedTreeIsReportedAndDropped) {
  blob = compile_dts(memory_tree);
  std::vector<uint8_t> padded = blob;
  padded.resize(blob.size() + 4);   // the blob starts 4 bytes off an 8-byte boundary
  uint64_t pa = place(padded);
  // place() aligns the end of its data to the end of a page, so the 4 bytes of padding push the
  // start back by 4. This holds only while the compiled size is a multiple of 8, hence the
  // assertion.
  ASSERT_EQ(pa % 8, 4u);
  run_ok([&] { dt.init(pa); });
  EXPECT_FALSE(dt.have_fdt());
  // The text is libfdt's own (older releases have none for this code).
  EXPECT_EQ(console(), std::string("DT: FDT sanity check failed: ") +
                           fdt_strerror(-FDT_ERR_ALIGNMENT) + " (-19)\n");
}

// Offsets of the structure block's interesting tags, found by walking it.
struct Tags {
  // Stays 0 in a tree without "reg". Offset 0 is the header's magic number, so a damage that uses
  // this field needs a tree that has the property.
  unsigned reg_prop = 0;       // FDT_PROP of "reg"
  unsigned last_end_node = 0;  // the root's FDT_END_NODE
  unsigned end = 0;            // FDT_END
};

// Reads a big-endian word at any offset of the blob; the header helper is not limited to header
// fields.
uint32_t be32(const std::vector<uint8_t> &b, unsigned off) { return fdt_header_field(b, off); }

// Walks the tags from the start of the structure block to the end tag. It relies on sound lengths
// and names, so it has to run on the blob before the damage is written.
Tags find_tags(const std::vector<uint8_t> &b) {
  Tags t;
  // Header word 12 is the offset of the strings block and word 8 that of the structure block. A
  // property's name offset counts from the start of the strings block.
  unsigned strings = be32(b, 12);
  unsigned off = be32(b, 8);
  for (;;) {
    uint32_t tag = be32(b, off);
    if (tag == 1) {   // FDT_BEGIN_NODE, name padded to 4
      unsigned n = off + 4;
      while (b.at(n)) ++n;
      // Steps over the name, its NUL and the padding to 4. The root's empty name has its NUL at
      // off + 4, so the next tag is at off + 8.
      off = (n + 1 + 3) & ~3u;
    } else if (tag == 2) {
      // Overwritten at each closing tag, so the value left at the end belongs to the outermost
      // node, the root.
      t.last_end_node = off;
      off += 4;
    } else if (tag == 3) {   // FDT_PROP: len, nameoff, value
      uint32_t len = be32(b, off + 4), name = be32(b, off + 8);
      if (std::string(reinterpret_cast<const char *>(&b.at(strings + name))) == "reg")
        t.reg_prop = off;
      // The value follows three words: the tag, the length and the name offset.
      unsigned value = off + 12;
      if (be32(b, 20) < 16 && len >= 8 && (value - be32(b, 8)) % 8)   // older trees 8-align long values
        value += 4;
      // Values are padded to 4 as well: the 7 bytes of "memory" with its NUL move on by 8.
      off = (value + len + 3) & ~3u;
    } else if (tag == 4) {
      // Tag 4 is FDT_NOP, a lone word that is passed over.
      off += 4;
    } else {
      // Anything else ends the walk. In a sound tree that is FDT_END.
      t.end = off;
      return t;
    }
  }
}

// One way to spoil a compiled blob in place. The function is a plain pointer, so the lambdas in
// the table cannot capture anything and find their offsets in the blob they are given.
struct Damage {
  const char *what;
  void (*apply)(std::vector<uint8_t> &blob);
};

// Every damage keeps the header's total size true: the loader cannot know
// a blob's size other than from its header.
const Damage damages[] = {
    {"structure block past the end",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, 36, be32(b, 4)); }},
    {"strings block past the end",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, 12, be32(b, 4) - 2); }},
    {"property longer than the blob",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, find_tags(b).reg_prop + 4, 0x10000); }},
    // A length of 2^32 - 12 brings libfdt's step over the property back to
    // the property itself: every walk of the tree would go round forever.
    {"property length that steps back onto itself",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, find_tags(b).reg_prop + 4, 0xfffffff4); }},
    {"property length that steps backwards",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, find_tags(b).reg_prop + 4, 0xffffff00); }},
    {"property name outside the strings block",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, find_tags(b).reg_prop + 8, 0xfff0); }},
    {"structure block without its end tag",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, find_tags(b).end, 4); }},
    {"unbalanced nodes",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, find_tags(b).last_end_node, 4); }},
    {"unknown tag",
     [](std::vector<uint8_t> &b) { set_fdt_header_field(b, find_tags(b).last_end_node, 0x77); }},
    {"version too old", [](std::vector<uint8_t> &b) { set_fdt_header_field(b, 20, 1); }},
};

// The header check takes versions 2 to 17, and so does the loader: trees
// from dtc (versions 2 and 3 name nodes by full path and 8-align long
// values, as every version before 16 does) and a version-3 tree labelled
// as the versions between.
TEST_F(Dt_init, TreesOfEveryVersionTheHeaderCheckTakesAreAttached) {
  const char *const tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x10000000>; };
  reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;
    fw@8f000000 { reg = <0x0 0x8f000000 0x0 0x1000>; }; };
};
)";
  // The blob is written in the format of dtc_version, then its header is relabelled. Labels 10 and
  // 15 thus sit on a version 3 layout, which versions below 16 share.
  struct Case { unsigned dtc_version, label; } cases[] = {{2, 2}, {3, 3}, {3, 10}, {3, 15}, {16, 16}, {17, 17}};
  uint64_t bank = 0x90000000;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.dtc_version) + " as " + std::to_string(c.label));
    clear_console();
    blob = compile_dts(tree, c.dtc_version);
    // Header word 20 is the version and word 24 the last version it is compatible with.
    set_fdt_header_field(blob, 20, c.label);
    if (fdt_header_field(blob, 24) > c.label)
      set_fdt_header_field(blob, 24, c.label);   // last compatible version: not above the version
    uint64_t pa = place(blob, bank);
    bank += 0x100000;
    // A new object for each blob, so a tree attached in an earlier round cannot stand in for one
    // that was refused.
    Dt fresh;
    run_ok([&] { fresh.init(pa); });
    EXPECT_TRUE(fresh.have_fdt());
    EXPECT_EQ(console(), "");
    // The loader's lookups: by path, by property, "reg" through the
    // parent's cells, the node's name in messages.
    Dt::Node m = fresh.node_by_path("/memory@80000000");
    ASSERT_TRUE(m.is_valid());
    // The search starts at -1 to include the root. The length 7 counts the NUL of "memory", since
    // the whole property value is compared. The raw libfdt search must land on the same node as
    // the path lookup.
    EXPECT_EQ(fdt_node_offset_by_prop_value(fresh.fdt(), -1, "device_type", "memory", 7), m.offset);
    Dt::Array_prop<2> reg;
    ASSERT_TRUE(m.get_reg_array(m.parent(), &reg));
    uint64_t a = 0, s = 0;
    ASSERT_TRUE(m.get_reg(m.parent(), reg, 0, &a, &s));
    EXPECT_EQ(a, 0x80000000u);
    EXPECT_EQ(s, 0x10000000u);
    Dt::Node fw = fresh.node_by_path("/reserved-memory/fw@8f000000");
    ASSERT_TRUE(fw.is_valid());
    clear_console();
    run_ok([&] { fw.msg("x\n"); });
    // Versions 2 and 3 store the full path "/reserved-memory/fw@8f000000" as the node's name; the
    // message must show just the last part in either format.
    EXPECT_EQ(console(), "DT[fw@8f000000]: x\n");
  }
}

// Older trees get the nesting checked by the loader's own walk.
TEST_F(Dt_init, OldTreeWithUnbalancedNodesIsRejected) {
  blob = compile_dts(memory_tree, 3);
  set_fdt_header_field(blob, find_tags(blob).last_end_node, 4);   // the root's END_NODE -> NOP
  uint64_t pa = place(blob);
  run_ok([&] { dt.init(pa); });
  EXPECT_FALSE(dt.have_fdt());
  // With the root's closing tag turned into a NOP, the end tag arrives while the root is still
  // open.
  EXPECT_EQ(console(), "DT: FDT sanity check failed: FDT_ERR_BADSTRUCTURE (-11)\n");
}

TEST_F(Dt_init, DamagedBlobsAreRejectedWithoutReadingOutsideThem) {
  uint64_t bank = 0x90000000;
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    clear_console();
    blob = compile_dts(memory_tree);
    // Damage first, then place: place() copies the blob into simulated RAM, so a later change to
    // the vector would not reach the loader.
    d.apply(blob);
    uint64_t pa = place(blob, bank);
    bank += 0x100000;
    Dt fresh;
    run_ok([&] { fresh.init(pa); });
    EXPECT_FALSE(fresh.have_fdt());
    std::string text = console();
    // rfind with position 0 tests for a prefix. The error name is left open because different
    // damages may trip different checks.
    EXPECT_EQ(text.rfind("DT: FDT sanity check failed: FDT_ERR_", 0), 0u) << text;
    EXPECT_NE(text.find(" (-"), std::string::npos) << text;
  }
}

// ---- nodes and properties --------------------------------------------------------

const char *const node_tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x1000>; };
  bus@40000000 {
    #address-cells = <1>; #size-cells = <1>; ranges;
    dev@10 { reg = <0x10 0x10>; };
  };
  st-okay   { status = "okay"; };
  st-ok     { status = "ok"; };
  st-none   { };
  st-off    { status = "disabled"; };
  st-fail   { status = "fail"; };
  st-spaced { status = "okay "; };
  st-list   { status = "okay", "disabled"; };
  st-nonul  { status = [6f 6b]; };
  st-empty  { status; };
  cpu {
    enable-method = "psci", "spin-table";
    partial = [00 00 00 01 02];
    empty;
  };
};
)";

// Attaches one tree for the tests on nodes and properties. A failed assertion in SetUp keeps
// GoogleTest from running the test body, so the bodies can use dt without checking it again.
class Dt_node : public Dt_fixture {
protected:
  void SetUp() override {
    Dt_fixture::SetUp();
    attach(node_tree);
    ASSERT_TRUE(dt.have_fdt());
    clear_console();
  }
};

TEST_F(Dt_node, MessagesCarryRootSlashOrTheFullNodeName) {
  const struct {
    const char *path, *expected;
  } cases[] = {
      {"/", "DT[/]: x=5\n"},
      {"/memory@80000000", "DT[memory@80000000]: x=5\n"},
      {"/bus@40000000/dev@10", "DT[dev@10]: x=5\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    clear_console();
    Dt::Node n = node(c.path);
    ASSERT_TRUE(n.is_valid());
    run_ok([&] { n.msg("x=%d\n", 5); });
    EXPECT_EQ(console(), c.expected);
  }
  clear_console();
  // A node with a negative offset can still print: "@-1" takes the place of a name, so an error
  // path may report through a node it failed to find.
  run_ok([&] { Dt::Node(dt.fdt(), -1).msg("gone\n"); });
  EXPECT_EQ(console(), "DT[@-1]: gone\n");
  clear_console();
  run_ok([&] { Dt::info("n=%u\n", 3u); });
  EXPECT_EQ(console(), "DT: n=3\n");
}

// Node offsets double as error codes. The root is at offset 0, so a node is found when its offset
// is not negative; a test for non-zero would lose the root. An object with no tree attached
// answers negative as well.
TEST_F(Dt_node, NodeByPathAnswersNegativeForMissingPaths) {
  EXPECT_EQ(node("/").offset, 0);
  EXPECT_GT(node("/memory@80000000").offset, 0);
  EXPECT_LT(node("/nothing").offset, 0);
  EXPECT_LT(node("/bus@40000000/dev@20").offset, 0);
  Dt empty;
  EXPECT_LT(empty.node_by_path("/").offset, 0);
}

TEST_F(Dt_node, StatusDecidesWhetherANodeIsEnabled) {
  // The match is exact: "okay " with a trailing blank counts as disabled. A status that is no
  // valid string, such as the bytes 6f 6b ("ok" without a NUL) or an empty value, is reported and
  // then treated like an absent one, so the node stays enabled.
  const struct {
    const char *path;
    bool enabled;
    const char *message;
  } cases[] = {
      {"/st-okay", true, ""},
      {"/st-ok", true, ""},
      {"/st-none", true, ""},
      {"/st-off", false, ""},
      {"/st-fail", false, ""},
      {"/st-spaced", false, ""},
      {"/st-list", true, ""},   // the first string is what counts
      {"/st-nonul", true, "DT[st-nonul]: Property 'status' does not hold a valid string."},
      {"/st-empty", true, "DT[st-empty]: Property 'status' does not hold a valid string."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    clear_console();
    // Starts as the opposite of the expected answer, so a call that ends early cannot pass.
    bool enabled = !c.enabled;
    run_ok([&] { enabled = node(c.path).is_enabled(); });
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(console(), c.message);
  }
}

TEST_F(Dt_node, StringAndCellProperties) {
  Dt::Node cpu = node("/cpu");
  const char *s = nullptr;
  // Of a string list this returns the first; has_prop_string() below searches them all.
  run_ok([&] { s = cpu.get_prop_str("enable-method"); });
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "psci");
  EXPECT_EQ(static_cast<const void *>(s) > dt.fdt(), true);   // points into the blob

  EXPECT_TRUE(cpu.has_prop_string("enable-method", "spin-table"));
  EXPECT_TRUE(cpu.has_prop_string("enable-method", "psci"));
  // Whole strings are compared: "spin" is only the start of "spin-table" and does not count.
  EXPECT_FALSE(cpu.has_prop_string("enable-method", "spin"));
  EXPECT_FALSE(cpu.has_prop_string("no-such", "spin-table"));

  // 99 is a marker that shows whether the call wrote the count.
  uint32_t count = 99;
  const uint32_t *cells = cpu.get_prop_cells("partial", &count);
  ASSERT_NE(cells, nullptr);
  // The property is 5 bytes long: one full cell and one byte left over.
  EXPECT_EQ(count, 1u);   // the trailing partial cell is ignored
  EXPECT_EQ(Dt::read_cells(cells, count), 1u);
  count = 99;
  // A property that is present but empty gives a non-null pointer and a count of 0, whereas an
  // absent one gives null and leaves the count alone. Callers must use the pointer to tell them
  // apart.
  EXPECT_NE(cpu.get_prop_cells("empty", &count), nullptr);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(cpu.get_prop_cells("absent", &count), nullptr);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(console(), "");
}

// ---- cell sizes and "reg" ----------------------------------------------------------------

const char *const cells_tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  c22 { #address-cells = <2>; #size-cells = <2>; };
  c11 { #address-cells = <1>; #size-cells = <1>; };
  c20 { #address-cells = <2>; #size-cells = <0>; };
  dflt { };
  c32 { #address-cells = <3>; #size-cells = <2>; };
  c23 { #address-cells = <2>; #size-cells = <3>; };
  c52 { #address-cells = <5>; #size-cells = <2>; };
  cbad { #address-cells = <1 2>; #size-cells = <2>; };
};
)";

TEST_F(Dt_fixture, CellSizesUpToTwoAreAccepted) {
  attach(cells_tree);
  ASSERT_TRUE(dt.have_fdt());
  // Two limits are at work. libfdt accepts up to four cells, so 3 is read and then refused by the
  // loader, which joins at most 64 bits, and the message shows the 3. Five cells, or a property of
  // two words, are refused by libfdt itself, and its error -14 is shown in place of the number.
  const struct {
    const char *path;
    bool ok;
    uint32_t ac, sc;
    const char *message;
  } cases[] = {
      {"/c22", true, 2, 2, ""},
      {"/c11", true, 1, 1, ""},
      {"/c20", true, 2, 0, ""},
      {"/dflt", true, 2, 1, ""},   // libfdt's defaults for absent properties
      {"/c32", false, 0, 0, "DT[c32]: Unsupported value for address/size cells: 3/2\n"},
      {"/c23", false, 0, 0, "DT[c23]: Unsupported value for address/size cells: 2/3\n"},
      {"/c52", false, 0, 0, "DT[c52]: Unsupported value for address/size cells: -14/2\n"},
      {"/cbad", false, 0, 0, "DT[cbad]: Unsupported value for address/size cells: -14/2\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    clear_console();
    // 77 marks untouched outputs: on failure neither value may be written, not even the one that
    // was read correctly.
    uint32_t ac = 77, sc = 77;
    bool ok = !c.ok;
    run_ok([&] { ok = node(c.path).get_cells(&ac, &sc); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ac, c.ok ? c.ac : 77u);
    EXPECT_EQ(sc, c.ok ? c.sc : 77u);
    EXPECT_EQ(console(), c.message);
  }
}

const char *const reg_tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  two { reg = <0x0 0x1000 0x0 0x100  0x0 0x2000 0x0 0x200>; };
  partial { reg = <0x0 0x1000 0x0 0x100  0x0 0x2000>; };
  none { };
  narrow {
    #address-cells = <1>; #size-cells = <1>; ranges;
    three { reg = <0x10 0x1 0x20 0x2 0x30 0x3>; };
  };
  bad {
    #address-cells = <3>; #size-cells = <2>;
    child { reg = <0 0 0 0 0>; };
  };
  zero {
    #address-cells = <0>; #size-cells = <0>;
    child { reg = <0x1>; };
  };
};
)";

TEST_F(Dt_fixture, RegElementsFollowTheParentsCellSizes) {
  attach(reg_tree);
  ASSERT_TRUE(dt.have_fdt());
  // The element size comes from the parent, not from the node itself. The 6 cells of "three" under
  // 1/1 make 3 elements; the 6 cells of "partial" under 2/2 make one element with 2 cells over.
  // That returns false, yet the array still counts the one whole element, so the return value has
  // to be checked first.
  const struct {
    const char *path;
    bool ok;
    uint32_t elements;
    const char *message;
  } cases[] = {
      {"/two", true, 2, ""},
      {"/partial", false, 1, ""},   // 6 cells under 2/2: a partial element
      {"/none", false, 0, ""},
      {"/narrow/three", true, 3, ""},
      {"/bad/child", false, 0, "DT[bad]: Unsupported value for address/size cells: 3/2\n"},
      // libfdt itself refuses an address of no cells.
      {"/zero/child", false, 0, "DT[zero]: Unsupported value for address/size cells: -14/0\n"},
      {"/", false, 0, ""},   // the root has no parent
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    clear_console();
    Dt::Array_prop<2> reg;
    bool ok = !c.ok;
    run_ok([&] {
      Dt::Node n = node(c.path);
      ok = n.get_reg_array(n.parent(), &reg);
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(reg.elements(), c.elements);
    EXPECT_EQ(console(), c.message);
  }

  // The values of the two elements, and an index past the end.
  Dt::Node two = node("/two");
  Dt::Array_prop<2> reg;
  uint64_t a = 1, s = 1;
  // An ASSERT inside the lambda leaves only the lambda. The markers a = 1 and s = 1 then make the
  // checks after it fail.
  run_ok([&] {
    ASSERT_TRUE(two.get_reg_array(two.parent(), &reg));
    EXPECT_TRUE(two.get_reg(two.parent(), reg, 1, &a, &s));
    // Either output may be null when the caller only wants to know whether the element exists.
    EXPECT_TRUE(two.get_reg(two.parent(), reg, 0, nullptr, nullptr));
    // get_reg() answers false for an index past the end, unlike the array's own get(), which
    // asserts.
    EXPECT_FALSE(two.get_reg(two.parent(), reg, 2, nullptr, nullptr));
  });
  EXPECT_EQ(a, 0x2000u);
  EXPECT_EQ(s, 0x200u);
}

// ---- cell values ----------------------------------------------------------------------------

TEST_F(Dt_fixture, CellsJoinBigEndianIntoSixtyFourBits) {
  // Each cell shifts the earlier ones up by 32 bits: 0x1 0x2 gives 0x100000002. A third cell
  // pushes the first one out, and the message names 12 bytes against the 8 that fit. No cells at
  // all give 0 in silence.
  const struct {
    std::vector<uint32_t> cells;
    uint64_t value;
    const char *message;
  } cases[] = {
      {{}, 0, ""},
      {{0x12345678}, 0x12345678, ""},
      {{0x0, 0x80000000}, 0x80000000, ""},
      {{0x1, 0x2}, 0x100000002ull, ""},
      {{0x1, 0x2, 0x3}, 0x200000003ull, "DT: Cell size 12 larger than provided storage type 8!\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    clear_console();
    std::vector<uint32_t> be;
    // Cells in a blob are big-endian, so the host values are converted before read_cells() sees
    // them.
    for (uint32_t v : c.cells) be.push_back(htonl(v));
    uint64_t v = 0;
    run_ok([&] { v = Dt::read_cells(be.data(), unsigned(be.size())); });
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(console(), c.message);
  }
}

TEST_F(Dt_fixture, ArrayColumnsHaveTheirOwnWidths) {
  // One "ranges" element of widths 1, 2, 1 and a second one behind it.
  std::vector<uint32_t> be;
  // Widths 1, 2 and 1 add up to 4 cells, so these 8 cells are two elements. In the first, the
  // cells 0x1 and 0x2 form the middle column, 0x100000002.
  for (uint32_t v : {0x10u, 0x1u, 0x2u, 0x30u, 0x11u, 0x0u, 0x5u, 0x31u}) be.push_back(htonl(v));
  Dt::Array_prop<3> r;
  r.data = be.data();
  // The length counts cells, not bytes.
  r.length = uint32_t(be.size());
  r.set_columns({1, 2, 1});
  EXPECT_EQ(r.elements(), 2u);
  EXPECT_EQ(r.get(0, 0), 0x10u);
  EXPECT_EQ(r.get(0, 1), 0x100000002ull);
  EXPECT_EQ(r.get(0, 2), 0x30u);
  EXPECT_EQ(r.get(1, 0), 0x11u);
  EXPECT_EQ(r.get(1, 1), 0x5u);
  EXPECT_EQ(r.get(1, 2), 0x31u);
}

TEST_F(Dt_fixture, ElementPastTheEndIsAnAssertion) {
  std::vector<uint32_t> be = {htonl(1), htonl(2)};
  Dt::Array_prop<2> r;
  r.data = be.data();
  r.length = 2;
  r.set_columns({1, 1});
  // Two cells at widths 1 and 1 are a single element, so index 1 is the first one past the end.
  sim::Outcome o = run([&] { r.get(1, 0); });
  EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
  std::string text = console();
  // The message carries the line of the assertion in loader/dt.h, so this number has to follow
  // when lines are added or removed above it there.
  EXPECT_NE(text.find("loader/dt.h:69: "), std::string::npos) << text;
  EXPECT_NE(text.find("Assertion `element < elements()' failed.\n"), std::string::npos) << text;
}

// ---- translation ------------------------------------------------------------------------------

const char *const bus_tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  direct@80000000 { reg = <0x0 0x80000000 0x0 0x1000>; };
  one@40000000 {
    #address-cells = <1>; #size-cells = <1>;
    ranges = <0x1000  0x0 0x40000000  0x10000>;
    in@1000     { reg = <0x1000 0x100>; };
    inside@2000 { reg = <0x2000 0x100>; };
    whole@1000  { reg = <0x1000 0x10000>; };
    over@10f00  { reg = <0x10f00 0x200>; };
    below@800   { reg = <0x800 0x100>; };
    across@f00  { reg = <0xf00 0x200>; };
  };
  two@0 {
    #address-cells = <1>; #size-cells = <1>;
    ranges = <0x0     0x0 0x50000000  0x1000
              0x1000  0x0 0x60000000  0x1000>;
    first@800    { reg = <0x800 0x100>; };
    second@1800  { reg = <0x1800 0x100>; };
    straddle@f00 { reg = <0xf00 0x200>; };
  };
  flat@0 {
    #address-cells = <2>; #size-cells = <2>;
    ranges;
    dev@1234 { reg = <0x0 0x1234 0x0 0x10>; };
  };
  closed@0 {
    #address-cells = <1>; #size-cells = <1>;
    dev@10 { reg = <0x10 0x10>; };
  };
  odd@0 {
    #address-cells = <1>; #size-cells = <1>;
    ranges = <0x0 0x0 0x1000>;
    dev@10 { reg = <0x10 0x10>; };
  };
  outer@70000000 {
    #address-cells = <1>; #size-cells = <1>;
    ranges = <0x0  0x0 0x70000000  0x100000>;
    inner@1000 {
      #address-cells = <1>; #size-cells = <1>;
      ranges = <0x0 0x1000 0x1000>;
      dev@10 { reg = <0x10 0x20>; };
    };
  };
  top@0 {
    #address-cells = <2>; #size-cells = <2>;
    ranges = <0xffffffff 0xfffff000  0x0 0x10000000  0x0 0x2000>;
    dev { reg = <0xffffffff 0xfffff800 0x0 0x800>; };
  };
  beyond@0 {
    #address-cells = <2>; #size-cells = <2>;
    ranges = <0x0 0x0  0xffffffff 0xfffff000  0x0 0x2000>;
    dev { reg = <0x0 0x1800 0x0 0x100>; };
  };
};
)";

TEST_F(Dt_fixture, RegIsTranslatedThroughRangesWindows) {
  attach(bus_tree);
  ASSERT_TRUE(dt.have_fdt());
  // An address moves by its distance into the window: 0x2000 - 0x1000 + 0x40000000 is 0x40001000.
  // The whole range must fit one window, so 0x10f00 + 0x200 fails past the end at 0x11000, and
  // 0xf00 + 0x200 fails under "two" although two windows cover it together. Empty "ranges" maps
  // one to one; absent "ranges" maps nothing. "odd" has 3 cells where 1 + 2 + 1 are needed. The
  // nested device goes from 0x10 to 0x1010 to 0x70001010.
  const struct {
    const char *path;
    bool ok;
    uint64_t address, size;
    const char *message;
  } cases[] = {
      {"/direct@80000000", true, 0x80000000, 0x1000, ""},
      {"/one@40000000/in@1000", true, 0x40000000, 0x100, ""},
      {"/one@40000000/inside@2000", true, 0x40001000, 0x100, ""},
      {"/one@40000000/whole@1000", true, 0x40000000, 0x10000, ""},
      {"/one@40000000/over@10f00", false, 0, 0, ""},
      {"/one@40000000/below@800", false, 0, 0, ""},
      {"/one@40000000/across@f00", false, 0, 0, ""},
      {"/two@0/first@800", true, 0x50000800, 0x100, ""},
      {"/two@0/second@1800", true, 0x60000800, 0x100, ""},
      {"/two@0/straddle@f00", false, 0, 0, ""},
      {"/flat@0/dev@1234", true, 0x1234, 0x10, ""},
      {"/closed@0/dev@10", false, 0, 0, ""},
      {"/odd@0/dev@10", false, 0, 0, "DT[odd@0]: Unexpected ranges property size.\n"},
      {"/outer@70000000/inner@1000/dev@10", true, 0x70001010, 0x20, ""},
      // A window at the very top of the child space: child + length is 2^64.
      {"/top@0/dev", true, 0x10000800, 0x800, ""},
      // A window that would map past the top of the parent's space.
      {"/beyond@0/dev", false, 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    clear_console();
    // Markers that no case expects as a result, so a failed translation that still writes an
    // output is noticed.
    uint64_t a = 0xdead, s = 0xbeef;
    bool ok = !c.ok;
    run_ok([&] {
      Dt::Node n = node(c.path);
      // If this or the next assertion fails, ok keeps the wrong value it started with and the
      // comparison below fails as well.
      ASSERT_TRUE(n.is_valid());
      Dt::Array_prop<2> reg;
      ASSERT_TRUE(n.get_reg_array(n.parent(), &reg));
      ok = n.get_reg(n.parent(), reg, 0, &a, &s);
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(a, c.ok ? c.address : 0xdead);   // unchanged when dropped
    EXPECT_EQ(s, c.ok ? c.size : 0xbeef);
    EXPECT_EQ(console(), c.message);
  }
}

// depth buses, each mapping its children one to one, around one device.
std::string nested_buses(unsigned depth) {
  std::string s = "/dts-v1/;\n/ {\n  #address-cells = <2>;\n  #size-cells = <2>;\n";
  for (unsigned i = 0; i < depth; ++i) {
    s += "bus" + std::to_string(i) + " { #address-cells = <1>; #size-cells = <1>; ";
    // The outermost bus sits under the root with its two address cells, so its entry has 1 + 2 + 1
    // cells. The inner ones have a parent with one address cell and need just three.
    s += i == 0 ? "ranges = <0x0 0x0 0x80000000 0x10000000>;\n" : "ranges = <0x0 0x0 0x10000000>;\n";
  }
  // The inner buses leave the address as it is and only the outermost moves it, so the device ends
  // up at 0x80000100 at any depth that is translated.
  s += "dev { reg = <0x100 0x10>; };\n";
  for (unsigned i = 0; i < depth; ++i) s += "};\n";
  return s + "};\n";
}

TEST_F(Dt_fixture, TranslationThroughDeepNestingIsBounded) {
  // The values 32 and 33 pin the limit from both sides; 200 shows that far deeper trees are also
  // refused without faulting or running on.
  const struct {
    unsigned depth;
    bool ok;
  } cases[] = {{1, true}, {8, true}, {32, true}, {33, false}, {200, false}};
  uint64_t bank = 0x90000000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.depth);
    clear_console();
    std::string path;
    for (unsigned i = 0; i < c.depth; ++i) path += "/bus" + std::to_string(i);
    path += "/dev";
    dt = Dt();
    attach(nested_buses(c.depth), bank);
    // The blob grows with the depth, so the banks lie further apart here than in the other tables.
    bank += 0x1000000;
    ASSERT_TRUE(dt.have_fdt());
    uint64_t a = 0, s = 0;
    bool ok = !c.ok;
    run_ok([&] {
      Dt::Node n = node(path.c_str());
      ASSERT_TRUE(n.is_valid());
      Dt::Array_prop<2> reg;
      ASSERT_TRUE(n.get_reg_array(n.parent(), &reg));
      ok = n.get_reg(n.parent(), reg, 0, &a, &s);
    });
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(a, 0x80000100u);
      EXPECT_EQ(console(), "");
    } else {
      // The message starts with the name of a node, which depends on where the walk gives up, so
      // only the text after the name is looked for.
      EXPECT_NE(console().find("]: Bus nesting deeper than 32 levels, address not translated.\n"),
                std::string::npos)
          << console();
    }
  }
}

} // namespace
