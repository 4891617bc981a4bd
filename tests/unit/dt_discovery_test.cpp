// RAM, reserved memory, the blob's own region and the CPU release address,
// discovered from trees compiled from the source shown beside each case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/dt_fixture.h"

#include "loader/dt.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "port/port.h"

namespace {

using dt_test::Dt_fixture;

// The end is inclusive, as in Region, and the name is a string so that regions compare by text
// rather than by pointer.
struct Expect_region {
  uint64_t begin, end;
  std::string name;
  Region::Type type;
};

bool operator==(const Expect_region &a, const Expect_region &b) {
  return a.begin == b.begin && a.end == b.end && a.name == b.name && a.type == b.type;
}

// Lets gtest print a mismatch as readable ranges in hex instead of raw bytes.
std::ostream &operator<<(std::ostream &o, const Expect_region &r) {
  return o << std::hex << "[" << r.begin << ", " << r.end << "] " << r.name << " type "
           << std::dec << int(r.type);
}

// Copies a list into values that can be compared. A null name becomes "(null)", because a
// std::string must not be built from a null pointer.
std::vector<Expect_region> contents(const Region_list &l) {
  std::vector<Expect_region> v;
  for (const Region *r = l.begin(); r != l.end(); ++r)
    v.push_back({r->begin(), r->end(), r->name() ? r->name() : "(null)", r->type()});
  return v;
}

class Discovery : public Dt_fixture {
protected:
  // The discovery reaches its lists through the global pointers, so they are aimed at the
  // fixture's own lists, each first given its storage. The base fixture is set up before them and
  // torn down after them.
  void SetUp() override {
    Dt_fixture::SetUp();
    ram_list.init(ram_store, ram_capacity, "RAM");
    regions_list.init(regions_store, regions_capacity, "regions");
    ::ram = &ram_list;
    ::regions = &regions_list;
  }
  // Clears the globals so that they do not point into a fixture that is gone.
  void TearDown() override {
    ::ram = nullptr;
    ::regions = nullptr;
    Dt_fixture::TearDown();
  }

  // Attaches the tree and runs the discovery; the console text after the
  // attach is what the discovery printed.
  sim::Outcome discover(const std::string &dts) {
    uint64_t pa = attach(dts);
    EXPECT_TRUE(dt.have_fdt());
    // Kept for dtb(), which is meaningful only after discover() has attached a tree.
    tree_pa = pa;
    clear_console();
    return run([&] { dt.discover_memory(); });
  }

  // The region the discovery should record for the blob itself: from its first byte to its last,
  // hence the - 1.
  Expect_region dtb() const {
    return {tree_pa, tree_pa + blob.size() - 1, ".dtb", Region::Root};
  }

  Region ram_store[ram_capacity];
  Region regions_store[regions_capacity];
  Region_list ram_list, regions_list;
  uint64_t tree_pa = 0;
};

// Leaves the root node open, so each test has to append its nodes and the closing brace. With two
// cells each for address and size, a root-level reg entry is four cells: <0x0 0x80000000 0x0
// 0x10000000> is 0x10000000 bytes at 0x80000000, ending at 0x8fffffff.
const std::string header = "/dts-v1/;\n/ {\n  #address-cells = <2>;\n  #size-cells = <2>;\n";

// Skipping works by the entry, so good entries beside a bad one still count. 0xfffffffffffff000
// plus 0x2000 wraps past 64 bits, while 0xffffffffffffe000 plus 0x1000 does not and fails only the
// 40-bit limit. A range ending exactly at 0xffffffffff is kept; one that crosses it is dropped
// whole, not clipped.
TEST_F(Discovery, RamComesFromEnabledMemoryNodes) {
  // Some nodes drop out without a message: a reg of three cells where an entry needs four, and
  // memory@50000000, which lies outside the 0x40000000 bytes its bus translates. The bus maps 0x0
  // to 0x80000000, so the 0x1000000 bytes of its other node end at 0x80ffffff.
  const struct {
    const char *what;
    std::string body;
    std::vector<Expect_region> ram;
    // The whole text the discovery may print; an empty string means the row must pass in silence.
    std::string console;
  } cases[] = {
      {"two ranges in one node", R"(
  memory@80000000 {
    device_type = "memory";
    reg = <0x0 0x80000000 0x0 0x10000000  0x8 0x80000000 0x0 0x20000000>;
  };)",
       {{0x80000000, 0x8fffffff, ".ram", Region::Ram},
        {0x880000000, 0x89fffffff, ".ram", Region::Ram}},
       ""},
      {"a second node repeating a range adds nothing", R"(
  memory@80000000 {
    device_type = "memory";
    reg = <0x0 0x80000000 0x0 0x10000000  0x8 0x80000000 0x0 0x20000000>;
  };
  memory@880000000 {
    device_type = "memory";
    reg = <0x8 0x80000000 0x0 0x20000000>;
  };
  memory@81000000 {
    device_type = "memory";
    reg = <0x0 0x81000000 0x0 0x1000>;
  };)",
       {{0x80000000, 0x8fffffff, ".ram", Region::Ram},
        {0x880000000, 0x89fffffff, ".ram", Region::Ram}},
       ""},
      {"disabled node and node without device_type", R"(
  memory@80000000 {
    device_type = "memory";
    reg = <0x0 0x80000000 0x0 0x10000000>;
  };
  memory@a0000000 {
    device_type = "memory";
    status = "disabled";
    reg = <0x0 0xa0000000 0x0 0x10000000>;
  };
  memory@b0000000 {
    reg = <0x0 0xb0000000 0x0 0x10000000>;
  };
  memory@c0000000 {
    device_type = "memoryx";
    reg = <0x0 0xc0000000 0x0 0x10000000>;
  };)",
       {{0x80000000, 0x8fffffff, ".ram", Region::Ram}},
       ""},
      {"empty entries and entries past the top are skipped by name", R"(
  memory@0 {
    device_type = "memory";
    reg = <0x0 0x80000000 0x0 0x0
           0xffffffff 0xfffff000 0x0 0x2000
           0x0 0x90000000 0x0 0x1000
           0xffffffff 0xffffe000 0x0 0x1000>;
  };)",
       {{0x90000000, 0x90000fff, ".ram", Region::Ram}},
       "DT[memory@0]: Skipping reg entry 0: size 0.\n"
       "DT[memory@0]: Skipping reg entry 1: end beyond the address space.\n"
       "DT[memory@0]: Skipping reg entry 3: RAM beyond the processor's 40-bit physical addresses.\n"},
      {"RAM the processor cannot reach is skipped: wholly or partly beyond its 40 bits", R"(
  memory@0 {
    device_type = "memory";
    reg = <0x0 0x80000000 0x0 0x1000
           0xff 0xfffff000 0x0 0x1000
           0xff 0xfffff000 0x0 0x2000
           0x100 0x0 0x0 0x1000>;
  };)",
       {{0x80000000, 0x80000fff, ".ram", Region::Ram}, {0xfffffff000, 0xffffffffff, ".ram", Region::Ram}},
       "DT[memory@0]: Skipping reg entry 2: RAM beyond the processor's 40-bit physical addresses.\n"
       "DT[memory@0]: Skipping reg entry 3: RAM beyond the processor's 40-bit physical addresses.\n"},
      {"memory behind a bus is translated", R"(
  soc {
    #address-cells = <1>; #size-cells = <1>;
    ranges = <0x0  0x0 0x80000000  0x40000000>;
    memory@0 { device_type = "memory"; reg = <0x0 0x1000000>; };
    memory@50000000 { device_type = "memory"; reg = <0x50000000 0x1000>; };
  };)",
       {{0x80000000, 0x80ffffff, ".ram", Region::Ram}},
       ""},
      {"nodes with a partial reg or bad cell sizes", R"(
  memory@80000000 {
    device_type = "memory";
    reg = <0x0 0x80000000 0x0>;
  };
  odd {
    #address-cells = <3>; #size-cells = <2>;
    memory@0 { device_type = "memory"; reg = <0x0 0x0 0x0 0x0 0x1000>; };
  };
  memory@90000000 {
    device_type = "memory";
    reg = <0x0 0x90000000 0x0 0x1000>;
  };)",
       {{0x90000000, 0x90000fff, ".ram", Region::Ram}},
       "DT[odd]: Unsupported value for address/size cells: 3/2\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // gtest sets the fixture up once per test, so each row renews it by hand; otherwise RAM and
    // blob regions of the row before would still be in the lists. The calls stay paired, as
    // gtest's own TearDown follows the last SetUp.
    TearDown();
    SetUp();
    sim::Outcome o = discover(header + c.body + "\n};\n");
    EXPECT_EQ(o.end, sim::End::None) << o.reason;
    EXPECT_EQ(contents(ram_list), c.ram);
    // No row reserves memory, so the blob must be the one region here.
    EXPECT_EQ(contents(regions_list), std::vector<Expect_region>{dtb()});
    EXPECT_EQ(console(), c.console);
    // An empty list has no first or last element to look at. The comparison below is between
    // pointers, so equal text in two different objects would fail.
    if (!c.ram.empty()) {
      // Every RAM region carries the one ".ram" name object.
      EXPECT_EQ(ram_list.begin()->name(), (ram_list.end() - 1)->name());
    }
  }
}

// Each reg entry becomes a region of its own, so two@86000000 gives two regions under one name.
// The disabled node and the pool that has a size but no reg give none and print nothing, while the
// entry of size 0 is reported. The presence of "no-map" makes no difference to the type: all are
// Arch.
TEST_F(Discovery, ReservedMemoryAndTheBlobGoIntoTheRegionsList) {
  sim::Outcome o = discover(header + R"(
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };
  reserved-memory {
    #address-cells = <2>; #size-cells = <2>;
    ranges;
    fw@84000000 { reg = <0x0 0x84000000 0x0 0x100000>; no-map; };
    off@85000000 { reg = <0x0 0x85000000 0x0 0x1000>; status = "disabled"; };
    pool { compatible = "shared-dma-pool"; size = <0x0 0x100000>; };
    two@86000000 { reg = <0x0 0x86000000 0x0 0x1000  0x0 0x87000000 0x0 0x1000>; };
    empty@88000000 { reg = <0x0 0x88000000 0x0 0x0>; };
  };
};
)");
  ASSERT_EQ(o.end, sim::End::None) << o.reason;
  EXPECT_EQ(contents(ram_list),
            (std::vector<Expect_region>{{0x80000000, 0xbfffffff, ".ram", Region::Ram}}));
  EXPECT_EQ(contents(regions_list), (std::vector<Expect_region>{
                                        {0x84000000, 0x840fffff, "fw@84000000", Region::Arch},
                                        {0x86000000, 0x86000fff, "two@86000000", Region::Arch},
                                        {0x87000000, 0x87000fff, "two@86000000", Region::Arch},
                                        dtb(),
                                    }));
  EXPECT_EQ(console(), "DT[empty@88000000]: Skipping reg entry 0: size 0.\n");

  // Reserved regions are named by the node-name string inside the blob.
  const uint8_t *tree = static_cast<const uint8_t *>(dt.fdt());
  // The names are not copied, so the blob has to stay where it is, unchanged, for as long as the
  // list is used.
  for (const Region *r = regions_list.begin(); r != regions_list.end(); ++r) {
    // The blob's own region is of type Root, and its name does not come from a node.
    if (r->type() != Region::Arch) continue;
    const uint8_t *name = reinterpret_cast<const uint8_t *>(r->name());
    EXPECT_TRUE(name >= tree && name < tree + blob.size()) << r->name();
  }
}

// Reserved memory as vendor trees for the S32G write it: on-chip SRAM
// pools outside DDR, and neighbouring pools with and without "no-map".
// Each is recorded under its own name as it stands, RAM is only what the
// memory nodes say, and neighbours stay two regions.
TEST_F(Discovery, VendorReservedMemoryOutsideDdrAndNeighbouringPools) {
  // Both pairs of pools touch exactly: 0x340fffff is followed by 0x34100000 and 0x843fffff by
  // 0x84400000.
  sim::Outcome o = discover(header + R"(
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };
  reserved-memory {
    #address-cells = <2>; #size-cells = <2>;
    ranges;
    shm@34000000 { compatible = "shared-dma-pool"; reg = <0x0 0x34000000 0x0 0x100000>; no-map; };
    sram-log@34100000 { reg = <0x0 0x34100000 0x0 0x80000>; };
    vigil0-pool@84000000 { compatible = "shared-dma-pool"; reg = <0x0 0x84000000 0x0 0x400000>; no-map; };
    roottask-pool@84400000 { compatible = "shared-dma-pool"; reg = <0x0 0x84400000 0x0 0x400000>; reusable; };
  };
};
)");
  ASSERT_EQ(o.end, sim::End::None) << o.reason;
  EXPECT_EQ(contents(ram_list),
            (std::vector<Expect_region>{{0x80000000, 0xbfffffff, ".ram", Region::Ram}}));
  // The regions must still be apart after this call, so touching ranges and an equal type are not
  // enough for it to join two regions with different names.
  regions_list.optimize();
  EXPECT_EQ(contents(regions_list), (std::vector<Expect_region>{
                                        {0x34000000, 0x340fffff, "shm@34000000", Region::Arch},
                                        {0x34100000, 0x3417ffff, "sram-log@34100000", Region::Arch},
                                        {0x84000000, 0x843fffff, "vigil0-pool@84000000", Region::Arch},
                                        {0x84400000, 0x847fffff, "roottask-pool@84400000", Region::Arch},
                                        dtb(),
                                    }));
  EXPECT_EQ(console(), "");
}

TEST_F(Discovery, BlobRegionWithoutReservedMemory) {
  sim::Outcome o = discover(header + R"(
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };
};
)");
  ASSERT_EQ(o.end, sim::End::None) << o.reason;
  EXPECT_EQ(contents(regions_list), std::vector<Expect_region>{dtb()});
  // Ties the expected range to the address dt itself reports, not just to the one attach returned.
  EXPECT_EQ(dtb().begin, dt.address());
  EXPECT_EQ(console(), "");
}

// The overlap is fatal rather than skipped, so the outcome is a panic and the message is looked
// for in the console text.
TEST_F(Discovery, ReservedMemoryOverTheBlobStopsTheBoot) {
  // The blob lies in the bank at 0x90000000; a reservation over the whole
  // bank overlaps it.
  sim::Outcome o = discover(header + R"(
  reserved-memory {
    #address-cells = <2>; #size-cells = <2>;
    ranges;
    all@90000000 { reg = <0x0 0x90000000 0x0 0x100000>; };
  };
};
)");
  EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
  EXPECT_NE(console().find("region overlap"), std::string::npos) << console();
}

// ---- the CPU release address --------------------------------------------------------

struct Cpu {
  // Pasted into the source as it stands, so the value brings its own quotes and can also be a list
  // of several strings.
  const char *enable_method;   // null: none
  // The cells without the angle brackets, which cpus_tree adds.
  const char *release_cells;   // null: no "cpu-release-addr"
};

// Builds a tree with a cpus node, which is there even when the vector is empty. Node names and reg
// values both come from the index, so the second CPU is cpu@1 with reg <1>.
std::string cpus_tree(const std::vector<Cpu> &cpus, bool cpu_map_first) {
  std::string s = header + "  cpus {\n    #address-cells = <1>;\n    #size-cells = <0>;\n";
  // The map refers to the label c0, which only the first CPU carries, so this needs at least one
  // CPU or the source will not compile.
  if (cpu_map_first)
    s += "    cpu-map { cluster0 { core0 { cpu = <&c0>; }; }; };\n";
  for (size_t i = 0; i < cpus.size(); ++i) {
    s += "    " + std::string(i == 0 ? "c0: " : "") + "cpu@" + std::to_string(i) +
         " {\n      device_type = \"cpu\";\n      reg = <" + std::to_string(i) + ">;\n";
    if (cpus[i].enable_method)
      s += "      enable-method = " + std::string(cpus[i].enable_method) + ";\n";
    if (cpus[i].release_cells)
      s += "      cpu-release-addr = <" + std::string(cpus[i].release_cells) + ">;\n";
    s += "    };\n";
  }
  return s + "  };\n};\n";
}

const char *const spin = "\"spin-table\"";
const char *const psci = "\"psci\"";
const char *const sorry =
    "Sorry: Target uses core-specific CPU release addresses, but only one currently supported.\n";

// The first CPU's address is the answer, and later ones are only compared with it. The scan ends
// at the first CPU that does not offer "spin-table": with psci on CPU 0 nothing is found, and with
// psci on CPU 1 the differing 0xfff8 of CPU 2 is never reached, so no message appears. A CPU that
// names no method ends it too. "spin-table" may stand anywhere in the list of methods.
TEST_F(Dt_fixture, ReleaseAddressIsTheOneSharedBySpinTableCpus) {
  // All bits set is the result for "no address", so 0 is not used for that.
  const uint64_t none = ~0ull;
  const struct {
    const char *what;
    std::vector<Cpu> cpus;
    bool cpu_map_first;
    // A single cell is taken as a 32-bit address. Of three cells the last two count: <0x1 0x2 0x3>
    // gives 0x2 shifted up by 32 bits plus 0x3, which is 0x200000003, and the message reports 12
    // bytes against 8.
    uint64_t expected;
    std::string console;
  } cases[] = {
      {"four equal", {{spin, "0x0 0xfff0"}, {spin, "0x0 0xfff0"}, {spin, "0x0 0xfff0"}, {spin, "0x0 0xfff0"}},
       false, 0xfff0, ""},
      {"cpu 2 differs",
       {{spin, "0x0 0xfff0"}, {spin, "0x0 0xfff0"}, {spin, "0x0 0xfff8"}, {spin, "0x0 0xfff0"}},
       false, 0xfff0, std::string("DT[cpu@2]: ") + sorry},
      {"first cpu started another way", {{psci, nullptr}, {spin, "0x0 0xfff0"}, {spin, "0x0 0xfff0"}},
       false, none, ""},
      {"a later cpu started another way ends the scan",
       {{spin, "0x0 0xfff0"}, {psci, nullptr}, {spin, "0x0 0xfff8"}}, false, 0xfff0, ""},
      {"spin-table among other methods", {{"\"psci\", \"spin-table\"", "0x0 0xfff0"}}, false,
       0xfff0, ""},
      {"a cpu map is passed over", {{spin, "0x0 0xfff0"}, {spin, "0x0 0xfff0"}}, true, 0xfff0, ""},
      {"one cell", {{spin, "0x8000fff8"}}, false, 0x8000fff8, ""},
      {"three cells keep the low 64 bits", {{spin, "0x1 0x2 0x3"}}, false, 0x200000003ull,
       "DT: Cell size 12 larger than provided storage type 8!\n"},
      {"no cpus at all", {}, false, none, ""},
      {"cpu without an enable-method", {{nullptr, "0x0 0xfff0"}}, false, none, ""},
  };
  uint64_t bank = 0x90000000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object, so nothing found in the tree of the row before carries over.
    dt = Dt();
    attach(cpus_tree(c.cpus, c.cpu_map_first), bank);
    // Each tree goes 0x100000 bytes above the last, so no row is placed over an earlier blob.
    bank += 0x100000;
    ASSERT_TRUE(dt.have_fdt());
    clear_console();
    // Starts at 0, which no row expects, so a search that never assigned its result would fail.
    uint64_t a = 0;
    run_ok([&] { a = dt.find_cpu_release_address(); });
    EXPECT_EQ(a, c.expected);
    EXPECT_EQ(console(), c.console);
  }
}

// Here the cpus node itself is absent, unlike the row above with an empty one; both give all bits
// set and print nothing.
TEST_F(Dt_fixture, ReleaseAddressWithoutCpusNode) {
  attach(header + "};\n");
  ASSERT_TRUE(dt.have_fdt());
  uint64_t a = 0;
  run_ok([&] { a = dt.find_cpu_release_address(); });
  EXPECT_EQ(a, ~0ull);
  EXPECT_EQ(console(), "");
}

} // namespace
