// The simulated firmwares' memory maps and trees: measured ranges follow
// the start and the top of RAM, stay inside RAM, and leave the loaded
// image to the loader.
#include <gtest/gtest.h>

#include <libfdt.h>
#include <string.h>

#include "formats/format_error.h"
#include "port/host/firmware_profile.h"
#include "port/host/sim.h"

using Md = port::fw::Memory_descriptor;

namespace {

// The type of the page at pa in the map, or -1 if no descriptor holds it.
int type_at(const std::vector<Md> &map, uint64_t pa) {
  for (const Md &d : map)
    if (d.physical_start <= pa && pa < d.physical_start + d.number_of_pages * 4096) return int(d.type);
  return -1;
}

const sim::Firmware_profile &profile(const char *name) {
  const sim::Firmware_profile *p = sim::find_firmware_profile(name);
  EXPECT_NE(p, nullptr) << name;
  return *p;
}

} // namespace

TEST(FirmwareProfile, MapsAreSortedDisjointAndPageAligned) {
  for (const char *name : {"aavmf", "uboot", "none"}) {
    auto map = sim::profile_memory_map(profile(name), {{0x40000000, 0x40000000}}, 0x7c000000, 0x7c020000, 0x7c04b123);
    ASSERT_FALSE(map.empty()) << name;
    for (size_t i = 0; i < map.size(); ++i) {
      EXPECT_EQ(map[i].physical_start % 4096, 0u) << name;
      EXPECT_NE(map[i].number_of_pages, 0u) << name;
      if (i) {
        EXPECT_LE(map[i - 1].physical_start + map[i - 1].number_of_pages * 4096, map[i].physical_start) << name;
      }
    }
    EXPECT_EQ(type_at(map, 0x7c000000), 1) << name;   // loader code
    EXPECT_EQ(type_at(map, 0x7c04b000), 2) << name;   // loader data up to the page holding the end
    EXPECT_EQ(type_at(map, 0x7c04c000), 7) << name;
    EXPECT_EQ(type_at(map, 0x40000000), 7) << name;   // the low 64 MiB are free under every firmware
  }
}

// What QEMU showed with 1 GiB and with 6 GiB, page by page.
TEST(FirmwareProfile, RangesFollowTheStartAndTheTopOfRam) {
  struct Case {
    const char *profile;
    uint64_t ram_size, pa;
    int type;
  } cases[] = {
      {"aavmf", 1ull << 30, 0x44000000, 4},    {"aavmf", 1ull << 30, 0x4401ffff, 4},
      {"aavmf", 1ull << 30, 0x44020000, 7},    {"aavmf", 1ull << 30, 0x7c430000, 9},
      {"aavmf", 1ull << 30, 0x7fc00000, 5},    {"aavmf", 1ull << 30, 0x7ffff000, 4},
      {"aavmf", 6ull << 30, 0x44000000, 4},    {"aavmf", 6ull << 30, 0x7ffff000, 7},
      {"aavmf", 6ull << 30, 0x1bc430000, 9},   {"aavmf", 6ull << 30, 0x1bffff000, 4},
      {"aavmf", 1ull << 30, 0x04000000, 11},   {"aavmf", 1ull << 30, 0x09010000, 11},
      {"uboot", 1ull << 30, 0x47dfd000, 9},    {"uboot", 1ull << 30, 0x7dd9d000, 4},
      {"uboot", 1ull << 30, 0x7ff00000, 3},    {"uboot", 1ull << 30, 0xffffe000, -1},
      {"uboot", 6ull << 30, 0xffffe000, 6},    {"uboot", 6ull << 30, 0x1bfef0000, 5},
      {"uboot", 1ull << 30, 0x04000000, -1},   {"none", 1ull << 30, 0x44000000, 7},
  };
  for (const Case &c : cases) {
    auto map = sim::profile_memory_map(profile(c.profile), {{0x40000000, c.ram_size}}, 0x7c000000, 0x7c001000,
                                       0x7c002000);
    EXPECT_EQ(type_at(map, c.pa), c.type) << c.profile << " " << std::hex << c.ram_size << " at " << c.pa;
  }
}

TEST(FirmwareProfile, RangesOutsideRamAreLeftOut) {
  // 32 MiB of RAM: the measured low ranges lie above it; the top ranges
  // that reach below the start are clipped to it.
  auto map = sim::profile_memory_map(profile("aavmf"), {{0x40000000, 0x2000000}}, 0x40100000, 0x40101000, 0x40102000);
  for (const Md &d : map) {
    if (d.type == 11) continue;
    EXPECT_GE(d.physical_start, 0x40000000u);
    EXPECT_LE(d.physical_start + d.number_of_pages * 4096, 0x42000000u);
  }
  EXPECT_EQ(type_at(map, 0x40100000), 1);
}

TEST(FirmwareProfile, TheTreeDescribesEveryBank) {
  std::vector<uint8_t> t = sim::firmware_tree({{0x80000000, 0x80000000}, {0x880000000, 0x80000000}});
  ASSERT_EQ(fdt_check_full(t.data(), t.size()), 0);
  int n = 0;
  for (int off = fdt_node_offset_by_prop_value(t.data(), -1, "device_type", "memory", 7); off >= 0;
       off = fdt_node_offset_by_prop_value(t.data(), off, "device_type", "memory", 7)) {
    int len = 0;
    const fdt64_t *reg = static_cast<const fdt64_t *>(fdt_getprop(t.data(), off, "reg", &len));
    ASSERT_EQ(len, 16);
    EXPECT_EQ(fdt64_ld(&reg[0]), n == 0 ? 0x80000000u : 0x880000000u);
    EXPECT_EQ(fdt64_ld(&reg[1]), 0x80000000u);
    ++n;
  }
  EXPECT_EQ(n, 2);
  EXPECT_GE(fdt_node_offset_by_compatible(t.data(), -1, "arm,psci-1.0"), 0);
}

// A tree goes into RAM and into the configuration table whole, or not at
// all: one that crosses the end of its bank is refused and leaves both as
// they were.
TEST(FirmwareProfile, TheTreeIsInstalledOnlyWhereItFits) {
  sim::reset();
  ASSERT_NO_THROW(sim::add_ram(0x80000000, 0x100000));
  const std::vector<uint8_t> t = sim::firmware_tree(sim::ram_banks());
  ASSERT_NO_THROW(sim::install_firmware_tree(0x80010000, t));
  EXPECT_EQ(memcmp(port::phys_bytes(0x80010000), t.data(), t.size()), 0);
  ASSERT_EQ(sim::firmware().configuration.size(), 1u);
  EXPECT_EQ(memcmp(&sim::firmware().configuration[0].guid, &port::fw::dtb_guid, sizeof port::fw::dtb_guid), 0);
  EXPECT_EQ(sim::firmware().configuration[0].table, reinterpret_cast<void *>(uintptr_t(0x80010000)));

  const uint64_t past_the_end = 0x80100000 - t.size() / 2;
  try {
    sim::install_firmware_tree(past_the_end, t);
    ADD_FAILURE() << "a tree across the end of RAM was installed";
  } catch (const bimg::Input_error &e) {
    EXPECT_NE(std::string(e.what()).find("does not fit"), std::string::npos) << e.what();
  }
  EXPECT_EQ(sim::firmware().configuration.size(), 1u);
  EXPECT_EQ(*port::phys_bytes(past_the_end), 0);
  sim::reset();
}
