// Claiming the placed memory from the firmware before the kernel starts:
// the simulated firmware's AllocatePages at an address (granted only over
// free pages, which then change type), and the qemu-virt platform claiming
// segments as loader code and modules, module information block and tree
// as loader data, skipping what the loader owns, refusing loudly.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "port/host/pl011_model.h"
#include "port/host/sim.h"

#include "drivers/uart.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "drivers/efi_firmware.h"
#include "loader/firmware_claims.h"
#include "platform/qemu-virt/platform_qemu_virt.h"
#include "qvlibc/stdio.h"

// Comparison and printing for the firmware's records, found by lookup in
// their own namespaces.
namespace port {
namespace fw {
bool operator==(const Memory_descriptor &a, const Memory_descriptor &b) {
  return a.type == b.type && a.physical_start == b.physical_start && a.number_of_pages == b.number_of_pages;
}
std::ostream &operator<<(std::ostream &o, const Memory_descriptor &d) {
  return o << "{type " << d.type << " at 0x" << std::hex << d.physical_start << " pages 0x" << d.number_of_pages
           << std::dec << "}";
}
} // namespace fw
} // namespace port
namespace sim {
std::ostream &operator<<(std::ostream &o, const Page_claim &c) {
  return o << "{0x" << std::hex << c.address << " pages 0x" << c.pages << std::dec << " type " << c.memory_type
           << (c.granted ? " granted}" : " refused}");
}
} // namespace sim

namespace {

using Md = port::fw::Memory_descriptor;
constexpr uint32_t conv = port::fw::conventional_memory;
constexpr uint32_t code = port::fw::loader_code;
constexpr uint32_t data = port::fw::loader_data;
constexpr uint32_t bs_data = 4;   // EfiBootServicesData

struct Claim { uint64_t address, pages; uint32_t type; bool granted; };
bool same(const sim::Page_claim &a, const Claim &b) {
  return a.address == b.address && a.pages == b.pages && a.memory_type == b.type && a.granted == b.granted;
}
void expect_claims(const std::vector<Claim> &want) {
  const auto &got = sim::firmware().page_claims;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(got[i], want[i])) << got[i];
  }
}

// ---- the simulated firmware ---------------------------------------------------------------

TEST(Firmware_allocate_pages, GrantsOnlyFreePagesAndRetypesThem) {
  struct Case {
    const char *what;
    uint64_t address, pages;
    bool granted;
    std::vector<Md> map_after;
  };
  const std::vector<Md> map = {
    {conv, 0x40000000, 0x10, 0},
    {conv, 0x40010000, 0x10, 0},      // free too, right behind
    {bs_data, 0x40020000, 0x1, 0},
    {conv, 0x40021000, 0x1f, 0},
  };
  const Case cases[] = {
    {"inside one free range", 0x40002000, 2, true,
     {{conv, 0x40000000, 2, 0}, {code, 0x40002000, 2, 0}, {conv, 0x40004000, 0xc, 0}, map[1], map[2], map[3]}},
    {"a whole range", 0x40000000, 0x10, true, {{code, 0x40000000, 0x10, 0}, map[1], map[2], map[3]}},
    {"across two free ranges", 0x4000f000, 2, true,
     {{conv, 0x40000000, 0xf, 0}, {code, 0x4000f000, 1, 0}, {code, 0x40010000, 1, 0}, {conv, 0x40011000, 0xf, 0},
      map[2], map[3]}},
    {"onto boot-services data", 0x4001f000, 2, false, map},
    {"behind the map", 0x40040000, 1, false, map},
    {"reaching past the map", 0x4003f000, 2, false, map},
    {"not page-aligned", 0x40000800, 1, false, map},
    {"no pages", 0x40000000, 0, false, map},
    {"wrapping the address space", 0xfffffffffffff000, 2, false, map},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    sim::firmware().memory_map = map;
    EXPECT_EQ(port::fw::allocate_pages(c.address, c.pages, code), c.granted);
    EXPECT_EQ(sim::firmware().memory_map, c.map_after);
    expect_claims({{c.address, c.pages, code, c.granted}});
  }
}

TEST(Firmware_allocate_pages, RefusedWithoutBootServicesAndOnceTaken) {
  sim::reset();
  sim::firmware().memory_map = {{conv, 0x40000000, 0x10, 0}};
  EXPECT_TRUE(port::fw::allocate_pages(0x40000000, 1, data));
  EXPECT_FALSE(port::fw::allocate_pages(0x40000000, 1, data));   // taken now
  sim::firmware().boot_services = false;
  EXPECT_FALSE(port::fw::allocate_pages(0x40001000, 1, data));
  expect_claims({{0x40000000, 1, data, true}, {0x40000000, 1, data, false}, {0x40001000, 1, data, false}});
}

// ---- the platform's claims ------------------------------------------------------------------

const char tk_name[] = "testkernel";
const char rp_name[] = "rootpager";
const char rt_name[] = "roottask";
const char mbi_name[] = ".mbi_rt";
const char fw_name[] = ".efi_boot_services";
const char info_name[] = ".modinfo";

class Claims : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    sim::install_qemu_virt_machine();
    ram->init(ram_storage, ram_capacity, "RAM");
    regions->init(regions_storage, regions_capacity, "regions");
    ram->add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
    platform.bring_up();
    // Started through the UEFI entry unless a test says otherwise.
    efi_firmware = Efi_firmware{};
    efi_firmware.system_table = sim::system_table();
    // Free low RAM, boot-services data, free RAM, the loader's image (code,
    // then data as a firmware may split it), free RAM up to the end.
    sim::firmware().memory_map = {
      {conv, 0x40000000, 0x4000, 0},
      {bs_data, 0x44000000, 0x20, 0},
      {conv, 0x44020000, 0x37fe0, 0},
      {code, 0x7c000000, 0x40, 0},
      {data, 0x7c040000, 0x10, 0},
      {conv, 0x7c050000, 0x3fb0, 0},
    };
  }
  void TearDown() override {
    fflush(stdout);
    set_console_uart(nullptr);
    efi_firmware = Efi_firmware{};
  }
  uint32_t type_at(uint64_t pa) {
    for (const Md &d : sim::firmware().memory_map)
      if (d.physical_start <= pa && pa < d.physical_start + d.number_of_pages * 4096) return d.type;
    return ~0u;
  }
  Platform_qemu_virt platform;
};

// A boot's regions: program segments become loader code, the modules and
// the module information block loader data; firmware and loader regions
// and ranges inside the loader's image are left alone.
TEST_F(Claims, SegmentsAsCodeTheRestAsDataTheLoadersOwnUnclaimed) {
  regions->add(Region(0x40000000, 0x40000fff, mbi_name, Region::Root, 7, Region::Flag_clear));
  regions->add(Region(0x40200000, 0x40216fff, tk_name, Region::Kern, 0, Region::Flag_clear));
  regions->add(Region(0x40600000, 0x40602fff, rp_name, Region::Vigil0, 0, Region::Flag_set));
  regions->add(Region(0x40800000, 0x40802a0f, rt_name, Region::Root, 7, Region::Flag_set));   // bss ends mid-page
  regions->add(Region(0x4110f000, 0x411103a7, mod_region_name, Region::Root, 0, Region::Flag_clear));
  regions->add(Region(0x44000000, 0x4401ffff, fw_name, Region::Arch, 0, Region::Flag_clear));
  regions->add(Region(0x7c0381a8, 0x7c038522, info_name, Region::Boot, 0, Region::Flag_clear));
  regions->add(Region(0x7c03f000, 0x7c041fff, mod_region_name, Region::Root, 0, Region::Flag_clear));   // in the image
  claim_placed_memory();
  expect_claims({
    {0x40200000, 0x17, code, true},
    {0x40600000, 0x3, code, true},
    {0x40800000, 0x3, code, true},
    {0x40000000, 0x1, data, true},
    {0x4110f000, 0x2, data, true},
  });
  struct Where { uint64_t pa; uint32_t type; };
  for (const Where &w : {Where{0x40000000, data}, Where{0x40001000, conv}, Where{0x40200000, code},
                         Where{0x40216fff, code}, Where{0x40217000, conv}, Where{0x40802fff, code},
                         Where{0x40803000, conv}, Where{0x41110fff, data}, Where{0x44000000, bs_data},
                         Where{0x7c03f000, code}, Where{0x7c041000, data}}) {
    SCOPED_TRACE(w.pa);
    EXPECT_EQ(type_at(w.pa), w.type);
  }
}

// A module that begins in the last page of a segment: the shared page is
// claimed as code first, the module claims only the pages behind it. A
// range reaching out of the loader's image claims only the part outside.
TEST_F(Claims, SharedPagesAndRangesPartlyTheLoaders) {
  regions->add(Region(0x40800000, 0x408017ff, rt_name, Region::Root, 7, Region::Flag_set));
  regions->add(Region(0x40801800, 0x40803fff, mod_region_name, Region::Root, 0, Region::Flag_clear));
  regions->add(Region(0x7c04e000, 0x7c051fff, mod_region_name, Region::Root, 0, Region::Flag_clear));
  claim_placed_memory();
  expect_claims({
    {0x40800000, 0x2, code, true},
    {0x40802000, 0x2, data, true},
    {0x7c050000, 0x2, data, true},
  });
  EXPECT_EQ(type_at(0x40801000), code);
  EXPECT_EQ(type_at(0x40802000), data);
}

// What the firmware will not give up stops the boot with the range and the
// region's name before the kernel is entered.
TEST_F(Claims, RefusalStopsTheBootBeforeTheKernel) {
  struct Case {
    const char *what;
    Region region;
    const char *message;
  };
  const Case cases[] = {
    {"segment over boot-services data", Region(0x43ff0000, 0x44000fff, tk_name, Region::Kern),
     "The firmware refused the memory [43ff0000-44000fff] of testkernel: the kernel would fault there\r\n"},
    {"segment over the loader's data", Region(0x7c040000, 0x7c040fff, rp_name, Region::Vigil0, 0, Region::Flag_set),
     "The firmware refused the memory [7c040000-7c040fff] of rootpager: the kernel would fault there\r\n"},
    {"module over boot-services data", Region(0x4401f000, 0x44020fff, mod_region_name, Region::Root),
     "The firmware refused the memory [4401f000-44020fff] of .Module: the kernel would fault there\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    regions->add(c.region);
    sim::Outcome o = sim::run([&] { platform.start_kernel(0x40200000); });
    EXPECT_EQ(o.end, sim::End::Panic);
    fflush(stdout);
    EXPECT_NE(sim::console().find(c.message), std::string::npos) << sim::console();
    EXPECT_NE(sim::console().find("Key press reboots..."), std::string::npos);
  }
}

TEST_F(Claims, StartKernelClaimsThenEntersTheKernel) {
  regions->add(Region(0x40200000, 0x40216fff, tk_name, Region::Kern));
  sim::Outcome o = sim::run([&] { platform.start_kernel(0x40200000); });
  EXPECT_EQ(o.end, sim::End::Kernel);
  EXPECT_EQ(o.entry, 0x40200000u);
  expect_claims({{0x40200000, 0x17, code, true}});
}

// The direct entry asks no firmware, even where boot services would answer:
// nothing is claimed, the kernel starts.
TEST_F(Claims, DirectEntryClaimsNothing) {
  efi_firmware = Efi_firmware{};
  regions->add(Region(0x40200000, 0x40216fff, tk_name, Region::Kern));
  sim::Outcome o = sim::run([&] { platform.start_kernel(0x40200000); });
  EXPECT_EQ(o.end, sim::End::Kernel);
  EXPECT_TRUE(sim::firmware().page_claims.empty());
}

// Without boot services: nothing to claim from, nothing refused, the
// kernel starts.
TEST_F(Claims, WithoutBootServicesNothingIsClaimed) {
  sim::firmware().boot_services = false;
  regions->add(Region(0x40200000, 0x40216fff, tk_name, Region::Kern));
  sim::Outcome o = sim::run([&] { platform.start_kernel(0x40200000); });
  EXPECT_EQ(o.end, sim::End::Kernel);
  EXPECT_TRUE(sim::firmware().page_claims.empty());
}

} // namespace
