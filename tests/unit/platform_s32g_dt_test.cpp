// The S32G platform's device-tree operations: the tree address from the
// direct entry, the ".fdt" module, RAM detection and the CPU release
// address in the kernel options record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/dt_fixture.h"

#include "formats/kernel_options.h"
#include "formats/le.h"
#include "formats/mbi.h"
#include "drivers/efi_firmware.h"
#include "loader/boot_modules.h"
#include "loader/firmware_memory.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "platform/s32g/platform_s32g.h"
#include "port/port.h"

namespace {

using dt_test::Dt_fixture;
using testsupport::compile_dts;

const char *const spin_tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x10000000>; };
  cpus {
    #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "spin-table"; cpu-release-addr = <0x0 0x8000fff8>; };
    cpu@1 { device_type = "cpu"; reg = <1>; enable-method = "spin-table"; cpu-release-addr = <0x0 0x8000fff8>; };
  };
};
)";

const char *const psci_tree = R"(
/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  cpus {
    #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "psci"; };
  };
};
)";

const char *const no_cpus_tree = R"(
/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; };
)";

// Another internal module that is already on the list.
struct Other_module : Internal_module {
  Other_module() : Internal_module(".other") {}
  void set_range(uint8_t *) override {}
};

class S32g_dt : public Dt_fixture {
protected:
  void SetUp() override {
    Dt_fixture::SetUp();
    ram_list.init(ram_store, ram_capacity, "RAM");
    regions_list.init(regions_store, regions_capacity, "regions");
    saved_ram = ::ram;
    saved_regions = ::regions;
    ::ram = &ram_list;
    ::regions = &regions_list;
  }
  void TearDown() override {
    ::ram = saved_ram;
    ::regions = saved_regions;
    Dt_fixture::TearDown();
  }

  // Places the tree and hands its address over as the direct entry does.
  uint64_t hand_over(const std::string &dts) {
    blob = compile_dts(dts);
    uint64_t pa = place(blob);
    sim::set_boot_args(pa, 0x11, 0x22, 0x33);
    return pa;
  }

  // A kernel options record whose bytes all read 0x5a, and the field.
  static Kernel_options options() {
    Kernel_options k;
    for (uint8_t &b : k.raw) b = 0x5a;
    return k;
  }
  static uint64_t release(Kernel_options &k) {
    return fmt::rd64(kopt::bytes(&k) + kopt::off_cpu_release_address);
  }
  // Every byte but the release address still reads 0x5a.
  static bool rest_untouched(const Kernel_options &k) {
    for (unsigned i = 0; i < sizeof(k.raw); ++i)
      if ((i < kopt::off_cpu_release_address || i >= kopt::off_cpu_release_address + 8) &&
          k.raw[i] != 0x5a)
        return false;
    return true;
  }

  Platform_s32g p;
  Region ram_store[ram_capacity];
  Region regions_store[regions_capacity];
  Region_list ram_list, regions_list;
  Region_list *saved_ram = nullptr, *saved_regions = nullptr;
};

TEST_F(S32g_dt, TreeAddressIsTheFirstSavedArgument) {
  EXPECT_EQ(p.boot_fdt_address(), 0u);   // the UEFI entry saves nothing
  sim::set_boot_args(0x90000ff8, 1, 2, 3);
  EXPECT_EQ(p.boot_fdt_address(), 0x90000ff8u);
}

TEST_F(S32g_dt, AttachedTreeIsOfferedFirstAsFdt) {
  uint64_t pa = hand_over(spin_tree);
  Other_module other;
  Internal_module_list list;
  list.push_front(&other);
  run_ok([&] { p.attach_device_tree(&list); });
  EXPECT_EQ(console(), "");
  ASSERT_TRUE(p.dt.have_fdt());
  EXPECT_EQ(list.count, 2u);
  ASSERT_EQ(list.first, &p.fdt_module);
  EXPECT_STREQ(list.first->name, ".fdt");
  EXPECT_EQ(list.first->next, &other);

  // The module entry spans the blob: start and one past its end.
  uint8_t entry[mbi::entry_size];
  for (uint8_t &b : entry) b = 0xee;
  run_ok([&] { list.first->set_range(entry); });
  EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_start), pa);
  EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_end), pa + blob.size());
  EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_kind), 0xeeeeeeeeeeeeeeeeull);
  EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_cmdline), 0xeeeeeeeeeeeeeeeeull);
}

TEST_F(S32g_dt, WithoutAUsableTreeTheListStaysAsItWas) {
  const struct {
    const char *what;
    bool bad_blob;
    const char *console;
  } cases[] = {
      {"no tree address", false, ""},
      {"a blob with a wrong magic number", true, "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.bad_blob) {
      blob = compile_dts(spin_tree);
      blob[0] = 0;
      sim::set_boot_args(place(blob));
    }
    Other_module other;
    Internal_module_list list;
    list.push_front(&other);
    run_ok([&] { p.attach_device_tree(&list); });
    EXPECT_FALSE(p.dt.have_fdt());
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.first, &other);
    EXPECT_EQ(console(), c.console);

    uint8_t entry[mbi::entry_size];
    for (uint8_t &b : entry) b = 0xee;
    run_ok([&] { p.fdt_module.set_range(entry); });
    EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_start), 0u);
    EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_end), 0u);
  }
}

TEST_F(S32g_dt, DetectRamNeedsATree) {
  Internal_module_list list;
  run_ok([&] { p.attach_device_tree(&list); });
  sim::Outcome o = run([&] { p.detect_ram(); });
  EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
  EXPECT_EQ(console().rfind("This platform needs a device tree, please provide one.\n\n\x1b[1mKey press reboots...", 0), 0u)
      << console();
  EXPECT_EQ(ram_list.count(), 0u);
}

TEST_F(S32g_dt, DetectRamTakesMemoryAndTheBlobFromTheTree) {
  uint64_t pa = hand_over(spin_tree);
  Internal_module_list list;
  run_ok([&] {
    p.attach_device_tree(&list);
    p.detect_ram();
  });
  ASSERT_EQ(ram_list.count(), 1u);
  EXPECT_EQ(ram_list.begin()->begin(), 0x80000000u);
  EXPECT_EQ(ram_list.begin()->end(), 0x8fffffffu);
  ASSERT_EQ(regions_list.count(), 1u);
  EXPECT_STREQ(regions_list.begin()->name(), ".dtb");
  EXPECT_EQ(regions_list.begin()->begin(), pa);
  EXPECT_EQ(regions_list.begin()->end(), pa + blob.size() - 1);
}

TEST_F(S32g_dt, ReleaseAddressFromTheTreeOrTheFallback) {
  const struct {
    const char *what;
    const char *dts;   // null: no tree handed over
    uint64_t expected;
    unsigned barriers;   // the fallback write is ordered by one DMB ISH
  } cases[] = {
      {"spin-table cpus", spin_tree, 0x8000fff8, 0},
      {"cpus started another way", psci_tree, 0, 1},
      {"a tree without cpus", no_cpus_tree, 0, 1},
      {"no tree", nullptr, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.dts) hand_over(c.dts);
    Internal_module_list list;
    Kernel_options k = options();
    unsigned before = 0;
    run_ok([&] {
      p.attach_device_tree(&list);
      before = sim::dmb_count();
      p.amend_kernel_options(&k);
    });
    EXPECT_EQ(release(k), c.expected);
    EXPECT_EQ(sim::dmb_count() - before, c.barriers);
    EXPECT_TRUE(rest_untouched(k));
  }
}

// With "-mem=" options the boot never calls detect_ram: the tree is still
// offered to the root task and still gives the release address, but none
// of its memory reaches the lists.
TEST_F(S32g_dt, WithMemOptionsTheTreeIsOfferedAndReadButNotMapped) {
  uint64_t pa = hand_over(spin_tree);
  Internal_module_list list;
  Kernel_options k = options();
  run_ok([&] {
    p.attach_device_tree(&list);
    p.amend_kernel_options(&k);
  });
  ASSERT_EQ(list.first, &p.fdt_module);
  EXPECT_EQ(p.dt.address(), pa);
  EXPECT_EQ(release(k), 0x8000fff8u);
  EXPECT_EQ(ram_list.count(), 0u);
  EXPECT_EQ(regions_list.count(), 0u);
}

} // namespace

// ---- RAM from the firmware (UEFI entry, no "-mem=") ------------------------------

namespace {

using Md = port::fw::Memory_descriptor;
constexpr uint64_t wb = 0x8, runtime_wb = 0x8000000000000008ull;

class S32g_firmware : public S32g_dt {
protected:
  void SetUp() override {
    S32g_dt::SetUp();
    efi_firmware = Efi_firmware{};
    efi_firmware.system_table = sim::system_table();
  }
  void TearDown() override {
    efi_firmware = Efi_firmware{};
    S32g_dt::TearDown();
  }
};

} // namespace

// Which descriptors are RAM: write-back memory whatever it holds, and
// conventional memory; never MMIO.
TEST(Efi_memory, WhatIsRam) {
  struct Case { uint32_t type; uint64_t attribute; bool ram; } cases[] = {
      {7, 0, true},          {7, wb, true},        {1, wb, true},         {2, wb, true},
      {3, wb, true},         {4, wb, true},        {5, runtime_wb, true}, {6, runtime_wb, true},
      {9, wb, true},         {10, wb, true},       {0, wb, true},         {8, wb, true},
      {0, 0x1, false},       {4, 0, false},        {11, wb, false},       {11, 0x8000000000000001ull, false},
      {12, wb, false},       {0x80000000, wb, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(efi_memory_is_ram(c.type, c.attribute), c.ram) << std::hex << c.attribute;
  }
}

TEST_F(S32g_firmware, RamFromTheMemoryMapAndTheFirmwareMemoryKept) {
  sim::firmware().memory_map = {
      {11, 0x40000000, 0x100, 0x8000000000000001ull},   // MMIO
      {0, 0x34000000, 0x80, 0x1},                        // reserved, uncached: not RAM
      {7, 0x80000000, 0x4000, wb},
      {4, 0x84000000, 0x20, wb},                         // boot-services data, joined into RAM
      {7, 0x84020000, 0x7bfe0, wb},
      {6, 0xffe00000, 0x200, runtime_wb},
      {7, 0x880000000, 0x10000, 0},                      // conventional without attributes
  };
  Internal_module_list list;
  run_ok([&] { p.attach_device_tree(&list); });
  clear_console();
  run_ok([&] { p.detect_ram(); });
  EXPECT_EQ(console(), "  RAM from the UEFI memory map\n");
  EXPECT_EQ(list.count, 0u);
  ASSERT_EQ(ram_list.count(), 2u);
  EXPECT_EQ(ram_list.begin()[0].begin(), 0x80000000u);
  EXPECT_EQ(ram_list.begin()[0].end(), 0xffffffffu);
  EXPECT_EQ(ram_list.begin()[1].begin(), 0x880000000u);
  EXPECT_EQ(ram_list.begin()[1].end(), 0x88fffffffu);
  clear_console();
  run_ok([&] { p.add_platform_regions(); });
  EXPECT_EQ(console(), "  UEFI memory map: 2 ranges kept for the firmware\n");
  ASSERT_EQ(regions_list.count(), 2u);
  EXPECT_EQ(regions_list.begin()[0].name(), efi_region::boot_services);
  EXPECT_EQ(regions_list.begin()[1].begin(), 0xffe00000u);
  EXPECT_EQ(regions_list.begin()[1].name(), efi_region::runtime);
}

// The firmware keeps whole pages. What the boot recorded inside them (the
// firmware's own tree, reserved memory of that tree) keeps its region, and
// the firmware's range is cut around it at page boundaries: no firmware
// descriptor shares a KiB with the recorded region's.
TEST_F(S32g_firmware, FirmwareRangesAreCutAtPageBoundaries) {
  struct Span { uint64_t begin, end; };
  struct Case {
    const char *what;
    std::vector<Span> recorded;
    std::vector<Span> kept;   // the firmware's pieces
  } cases[] = {
      {"a tree of 0x86d bytes at the range's start", {{0x87dfd000, 0x87dfd86c}}, {{0x87dfe000, 0x88002fff}}},
      {"a tree of whole pages", {{0x87dfd000, 0x87dfefff}}, {{0x87dff000, 0x88002fff}}},
      {"a sub-page region inside", {{0x87e00100, 0x87e0017f}}, {{0x87dfd000, 0x87dfffff}, {0x87e01000, 0x88002fff}}},
      {"sub-KiB neighbours in one page", {{0x87e00000, 0x87e0007f}, {0x87e00080, 0x87e000ff}},
       {{0x87dfd000, 0x87dfffff}, {0x87e01000, 0x88002fff}}},
      {"a region across a page boundary", {{0x87e00f00, 0x87e01100}},
       {{0x87dfd000, 0x87dfffff}, {0x87e02000, 0x88002fff}}},
      {"a region in the last page", {{0x88002800, 0x88002fff}}, {{0x87dfd000, 0x88001fff}}},
      {"a region over all of it", {{0x87d00000, 0x88ffffff}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ram_list.init(ram_store, ram_capacity, "RAM");
    regions_list.init(regions_store, regions_capacity, "regions");
    ram_list.add(Region(0x80000000, 0xffffffff, ".ram", Region::Ram));
    static const char recorded_name[] = ".dtb";
    for (const Span &s : c.recorded) regions_list.add(Region(s.begin, s.end, recorded_name, Region::Root));
    sim::firmware().memory_map = {{7, 0x80000000, 0x7dfd, wb}, {9, 0x87dfd000, 0x206, wb},
                                  {7, 0x88003000, 0x77ffd, wb}};
    p.ram_from_firmware = true;
    clear_console();
    run_ok([&] { p.add_platform_regions(); });
    std::vector<Span> kept;
    for (const Region *r = regions_list.begin(); r != regions_list.end(); ++r)
      if (r->name() == efi_region::acpi) kept.push_back({r->begin(), r->end()});
    ASSERT_EQ(kept.size(), c.kept.size()) << console();
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].begin, c.kept[i].begin) << i;
      EXPECT_EQ(kept[i].end, c.kept[i].end) << i;
    }
    EXPECT_EQ(regions_list.count(), c.recorded.size() + c.kept.size());
    char line[64];
    snprintf(line, sizeof line, "  UEFI memory map: %zu ranges kept for the firmware\n", c.kept.size());
    EXPECT_EQ(console(), line);
  }
}

// With RAM from the firmware what the boot placed is claimed from it before
// the kernel starts (segments as loader code, the rest as loader data, the
// firmware's own tree left to it); with "-mem=" the firmware is not asked.
TEST_F(S32g_firmware, PlacedMemoryIsClaimedWhenRamCameFromTheFirmware) {
  static const char kernel[] = "orvane", module[] = ".Module";
  for (bool from_firmware : {true, false}) {
    SCOPED_TRACE(from_firmware);
    sim::reset();
    efi_firmware.system_table = sim::system_table();
    regions_list.init(regions_store, regions_capacity, "regions");
    ram_list.init(ram_store, ram_capacity, "RAM");
    ram_list.add(Region(0x80000000, 0xffffffff, ".ram", Region::Ram));
    sim::firmware().memory_map = {{7, 0x80000000, 0x7dfd, wb}, {9, 0x87dfd000, 0x206, wb},
                                  {7, 0x88003000, 0x77ffd, wb}};
    regions_list.add(Region(0x80200000, 0x80203fff, kernel, Region::Kern));
    regions_list.add(Region(0x81300000, 0x813047ff, module, Region::Root, 7));
    p.ram_from_firmware = from_firmware;
    sim::Outcome o = run([&] { p.start_kernel(0x80200000); });
    EXPECT_EQ(o.end, sim::End::Kernel) << o.reason;
    const std::vector<sim::Page_claim> &claims = sim::firmware().page_claims;
    if (!from_firmware) {
      EXPECT_TRUE(claims.empty());
      continue;
    }
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0].address, 0x80200000u);
    EXPECT_EQ(claims[0].pages, 4u);
    EXPECT_EQ(claims[0].memory_type, port::fw::loader_code);
    EXPECT_EQ(claims[1].address, 0x81300000u);
    EXPECT_EQ(claims[1].pages, 5u);
    EXPECT_EQ(claims[1].memory_type, port::fw::loader_data);
    EXPECT_TRUE(claims[0].granted && claims[1].granted);
  }
}

// With "-mem=" the boot never asks the platform for RAM, and the S32G then
// keeps nothing for the firmware, as before.
TEST_F(S32g_firmware, WithMemOptionsNothingIsKept) {
  sim::firmware().memory_map = {{7, 0x80000000, 0x4000, wb}, {4, 0x84000000, 0x20, wb}};
  ram_list.add(Region(0x80000000, 0xffffffff, ".ram", Region::Ram));
  run_ok([&] { p.add_platform_regions(); });
  EXPECT_EQ(regions_list.count(), 0u);
  EXPECT_EQ(console(), "");
}

// The firmware's tree: attached when RAM is looked for, offered as ".fdt",
// the source of RAM, reserved memory and the CPU release address.
TEST_F(S32g_firmware, TheFirmwaresTreeIsUsedAsAHandedOverOne) {
  std::vector<uint8_t> tree = compile_dts(spin_tree);
  uint64_t pa = place(tree);
  sim::firmware().configuration.push_back({port::fw::dtb_guid, reinterpret_cast<void *>(uintptr_t(pa))});
  Internal_module_list list;
  run_ok([&] { p.attach_device_tree(&list); });
  EXPECT_FALSE(p.dt.have_fdt());
  clear_console();
  run_ok([&] { p.detect_ram(); });
  char line[80];
  snprintf(line, sizeof line, "  RAM from the firmware's device tree at %llx\n", (unsigned long long)pa);
  EXPECT_EQ(console(), line);
  ASSERT_TRUE(p.dt.have_fdt());
  EXPECT_EQ(list.first, &p.fdt_module);
  ASSERT_EQ(ram_list.count(), 1u);
  EXPECT_EQ(ram_list.begin()->end(), 0x8fffffffu);
  Kernel_options k = options();
  run_ok([&] { p.amend_kernel_options(&k); });
  EXPECT_EQ(release(k), 0x8000fff8u);
}

// Nothing to take RAM from: the device tree's panic, as without firmware
// (the tools add how to give RAM).
TEST_F(S32g_firmware, NoRamFromTheFirmwareStopsTheBoot) {
  sim::firmware().memory_map = {{11, 0x40000000, 0x100, 0x1}};
  Internal_module_list list;
  run_ok([&] { p.attach_device_tree(&list); });
  sim::Outcome o = run([&] { p.detect_ram(); });
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_EQ(console().rfind("This platform needs a device tree, please provide one.\n\n\x1b[1mKey press reboots...", 0), 0u)
      << console();
}
