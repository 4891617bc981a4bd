// The qemu-virt platform: bring-up onto the PL011 with the kernel's console
// description, the firmware's memory from the UEFI memory map, reset through
// the firmware, the device-tree operations and the build settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/pl011_model.h"
#include "port/host/firmware_profile.h"
#include "port/host/sim.h"
#include "tests/support/dts.h"

#include "drivers/uart.h"
#include "formats/kernel_options.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "drivers/efi_firmware.h"
#include "loader/platform.h"
#include "platform/qemu-virt/platform_qemu_virt.h"
#include "qvlibc/stdio.h"

namespace {

using Md = port::fw::Memory_descriptor;

class Qemu_virt : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    model = sim::install_qemu_virt_machine().uart;
    ram->init(ram_storage, ram_capacity, "RAM");
    regions->init(regions_storage, regions_capacity, "regions");
    for (auto &b : kernel_uart) b = 0;
    loader_kernel_flags = 0;
    // Started through the UEFI entry unless a test says otherwise.
    efi_firmware = Efi_firmware{};
    efi_firmware.system_table = sim::system_table();
  }
  void TearDown() override {
    fflush(stdout);
    set_console_uart(nullptr);
    efi_firmware = Efi_firmware{};
  }
  // The direct entry: no firmware handed over, the tree in simulated RAM
  // and attached.
  void start_direct(const std::string &dts) {
    efi_firmware = Efi_firmware{};
    if (dts.empty()) return;
    std::vector<uint8_t> blob = testsupport::compile_dts(dts);
    ASSERT_FALSE(blob.empty());
    ASSERT_NO_THROW(sim::add_ram(0x90000000, 0x10000));
    std::copy(blob.begin(), blob.end(), port::phys_bytes(0x90000000));
    sim::set_boot_args(0x90000000);
    Internal_module_list list;
    ASSERT_EQ(sim::run([&] { platform.attach_device_tree(&list); }).end, sim::End::None);
    ASSERT_TRUE(platform.dt.have_fdt());
  }
  struct Expect { uint64_t begin, end; const char *name; };
  void expect_regions(const std::vector<Expect> &want) {
    ASSERT_EQ(regions->count(), want.size());
    unsigned i = 0;
    for (const Region *r = regions->begin(); r != regions->end(); ++r, ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r->begin(), want[i].begin);
      EXPECT_EQ(r->end(), want[i].end);
      EXPECT_EQ(r->name(), want[i].name);   // the constant itself
      EXPECT_EQ(r->type(), Region::Arch);
      EXPECT_EQ(r->sub_type(), 0);
      EXPECT_FALSE(r->flag());
    }
  }

  sim::Pl011_model *model = nullptr;
  Platform_qemu_virt platform;
};

TEST_F(Qemu_virt, BringUpDescribesThePl011AndMakesItTheConsole) {
  loader_kernel_flags = 0x4;
  model->cr_value = 0;   // whatever the firmware left
  platform.bring_up();
  const uint8_t want[28] = {
    0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x36, 0x6e, 0x01,   // 24000000
    0x00, 0xc2, 0x01, 0x00,   // 115200
    33, 0,                    // irq
    0,                        // reg_shift
    2,                        // access_kind: 32-bit MMIO
    0x00, 0x00, 0x00, 0x09, 0, 0, 0, 0,   // 0x09000000
  };
  EXPECT_EQ(std::vector<uint8_t>(kernel_uart, kernel_uart + 28), std::vector<uint8_t>(want, want + 28));
  EXPECT_EQ(loader_kernel_flags, 0x700004u);
  EXPECT_EQ(model->cr_value, 0x301u);
  EXPECT_EQ(model->ibrd_value, 13u);   // the firmware's rate stays

  printf("hello\n");
  fflush(stdout);
  EXPECT_EQ(model->transmitted, "hello\r\n");

  // Again: the UART is initialised anew and the description rewritten.
  model->cr_value = 0;
  kernel_uart[16] = 0xee;
  platform.bring_up();
  EXPECT_EQ(model->cr_value, 0x301u);
  EXPECT_EQ(kernel_uart[16], 33);
}

// Keys: under UEFI the firmware's serial driver polls the PL011 too, so
// the loader reads keys from ConIn (which gets every byte that driver
// took); at the direct entry no firmware runs and keys come from the PL011.
// Output goes to the PL011 either way.
TEST_F(Qemu_virt, KeysThroughTheFirmwareUnderUefiThroughThePl011Directly) {
  struct Case {
    const char *name;
    bool uefi;
    std::vector<sim::Key> firmware_keys;
    std::string serial;
    std::string want;               // what console_getchar returns, in order
    size_t firmware_keys_left;
  };
  const Case cases[] = {
    {"uefi: the firmware's keys", true, {{0, 'w'}, {0, 'r'}}, "", "wr", 0},
    {"uefi: a function key is skipped", true, {{0x0b, 0}, {0, 'r'}}, "", "r", 0},
    {"uefi: bytes the firmware did not take wait", true, {{0, 'k'}}, "s", "k", 0},
    {"direct: bytes from the PL011", false, {}, "wr", "wr", 0},
    {"direct: the firmware is not asked", false, {{0, 'k'}}, "s", "s", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.uefi) start_direct("");
    sim::firmware().keys.assign(c.firmware_keys.begin(), c.firmware_keys.end());
    sim::queue_serial_input(c.serial);
    platform.bring_up();
    std::string got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      sim::Outcome o = sim::run([&] { got += static_cast<char>(console_getchar()); });
      ASSERT_EQ(o.end, sim::End::None) << o.reason;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sim::firmware().keys.size(), c.firmware_keys_left);
    printf("key\n");
    fflush(stdout);
    EXPECT_EQ(model->transmitted, "key\r\n");
    EXPECT_EQ(sim::firmware().conout, u"");
    TearDown();
  }
}

// The map AAVMF showed in QEMU with 1 GiB (shortened): boot-services code
// and data next to each other merge, the loader's own code is left to
// startup, ACPI and runtime ranges are kept, MMIO outside RAM is skipped.
TEST_F(Qemu_virt, FirmwareMemoryFromTheUefiMap) {
  sim::firmware().memory_map = {
    {7, 0x40000000, 0x4000, 0},   // conventional
    {4, 0x44000000, 0x20, 0},     // boot-services data
    {7, 0x44020000, 0x36fa, 0},
    {4, 0x4771a000, 0x21, 0},
    {3, 0x4773b000, 0x37, 0},     // boot-services code, touching
    {4, 0x47772000, 0x780, 0},
    {7, 0x48000000, 0x34360, 0},
    {1, 0x7c360000, 0xd0, 0},     // loader code
    {9, 0x7c430000, 0x10, 0},     // ACPI reclaim
    {5, 0x7c440000, 0x80, 0},     // runtime code
    {6, 0x7c4c0000, 0x1c0, 0},    // runtime data
    {2, 0x7c680000, 0x10, 0},     // loader data
    {0, 0x7c690000, 0x10, 0},     // reserved
    {10, 0x7c6a0000, 0x10, 0},    // ACPI NVS, after another class
    {8, 0x7c6b0000, 0x1, 0},      // unusable
    {7, 0x7c6b1000, 0x394e, 0},
    {4, 0x7ffff000, 0x1, 0},      // the last page of RAM
    {11, 0x04000000, 0x4000, 0},  // flash, outside RAM
    {11, 0x09010000, 0x1, 0},     // RTC, outside RAM
  };
  ram->add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
  platform.bring_up();
  platform.add_platform_regions();
  expect_regions({
    {0x44000000, 0x4401ffff, efi_region::boot_services},
    {0x4771a000, 0x47ef1fff, efi_region::boot_services},
    {0x7c430000, 0x7c43ffff, efi_region::acpi},
    {0x7c440000, 0x7c67ffff, efi_region::runtime},
    {0x7c690000, 0x7c69ffff, efi_region::reserved},
    {0x7c6a0000, 0x7c6affff, efi_region::acpi},
    {0x7c6b0000, 0x7c6b0fff, efi_region::unusable},
    {0x7ffff000, 0x7fffffff, efi_region::boot_services},
  });
  fflush(stdout);
  EXPECT_NE(sim::console().find("  UEFI memory map: 8 ranges kept for the firmware\r\n"), std::string::npos);
}

// Firmware ranges are clipped to the RAM list, piece by piece.
TEST_F(Qemu_virt, FirmwareRangesAreClippedToRam) {
  ram->add(Region(0x40000000, 0x4fffffff, ".ram", Region::Ram));
  ram->add(Region(0x60000000, 0x6fffffff, ".ram", Region::Ram));
  sim::firmware().memory_map = {
    {4, 0x3ffff000, 0x2, 0},       // straddles the start of RAM
    {6, 0x4fff0000, 0x10020, 0},   // from the first element across the hole into the second
    {5, 0x70000000, 0x10, 0},      // behind all RAM
  };
  platform.add_platform_regions();
  expect_regions({
    {0x40000000, 0x40000fff, efi_region::boot_services},
    {0x4fff0000, 0x4fffffff, efi_region::runtime},
    {0x60000000, 0x6000ffff, efi_region::runtime},
  });
}

TEST_F(Qemu_virt, WithoutAMemoryMapNothingIsRecorded) {
  ram->add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
  sim::firmware().boot_services = false;
  sim::firmware().memory_map = {{4, 0x44000000, 0x20, 0}};
  platform.bring_up();
  platform.add_platform_regions();
  EXPECT_EQ(regions->count(), 0u);
  fflush(stdout);
  EXPECT_NE(sim::console().find("  No UEFI memory map: firmware memory is not kept free\r\n"), std::string::npos);
}

// At the direct entry the firmware is not asked for anything: no memory
// map is read (and nothing said about it), and reset does not go through
// ResetSystem even where a firmware would offer it.
TEST_F(Qemu_virt, DirectEntryMakesNoFirmwareCall) {
  start_direct("");
  ram->add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
  sim::firmware().memory_map = {{4, 0x44000000, 0x20, 0}};
  sim::firmware().runtime_reset = true;
  platform.bring_up();
  platform.add_platform_regions();
  EXPECT_EQ(regions->count(), 0u);
  fflush(stdout);
  EXPECT_EQ(sim::console().find("UEFI memory map"), std::string::npos);
  sim::Outcome o = sim::run([&] { platform.restart_machine(); });
  EXPECT_EQ(o.end, sim::End::Hang) << o.reason;
}

// Without firmware, reset is PSCI SYSTEM_RESET through the conduit of the
// tree's "/psci" node, or of a node compatible with PSCI elsewhere (vendor
// trees: "/firmware/psci"); anything else leaves the machine spinning.
TEST_F(Qemu_virt, DirectEntryResetsThroughPsci) {
  struct Case { const char *psci; sim::End end; const char *reason; };
  const Case cases[] = {
    {"psci { compatible = \"arm,psci-1.0\"; method = \"hvc\"; };", sim::End::Reset, "PSCI SYSTEM_RESET via hvc"},
    {"psci { compatible = \"arm,psci-1.0\"; method = \"smc\"; };", sim::End::Reset, "PSCI SYSTEM_RESET via smc"},
    {"psci { method = \"smc\"; status = \"disabled\"; };", sim::End::Hang, nullptr},
    {"psci { method = \"svc\"; };", sim::End::Hang, nullptr},
    {"psci { compatible = \"arm,psci-1.0\"; };", sim::End::Hang, nullptr},
    {"", sim::End::Hang, nullptr},
    {"firmware { psci { compatible = \"arm,psci-1.0\", \"arm,psci-0.2\"; method = \"smc\"; }; };", sim::End::Reset,
     "PSCI SYSTEM_RESET via smc"},
    {"firmware { psci { compatible = \"arm,psci\"; method = \"hvc\"; }; };", sim::End::Reset,
     "PSCI SYSTEM_RESET via hvc"},
    {"firmware { psci { compatible = \"arm,psci-0.2\"; method = \"smc\"; status = \"disabled\"; }; "
     "psci2 { compatible = \"arm,psci-0.2\"; method = \"hvc\"; }; };", sim::End::Reset, "PSCI SYSTEM_RESET via hvc"},
    {"psci { method = \"svc\"; }; firmware { psci { compatible = \"arm,psci-1.0\"; method = \"smc\"; }; };",
     sim::End::Reset, "PSCI SYSTEM_RESET via smc"},
    {"firmware { calls { compatible = \"orvane,firmware-calls\"; method = \"smc\"; }; };", sim::End::Hang, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.psci);
    sim::reset();
    sim::install_qemu_virt_machine();
    platform.dt = Dt();
    start_direct(std::string("/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; ") + c.psci + " };");
    sim::firmware().runtime_reset = true;   // must not be used
    sim::Outcome o = sim::run([&] { platform.restart_machine(); });
    EXPECT_EQ(o.end, c.end) << o.reason;
    if (c.reason) {
      EXPECT_EQ(o.reason, c.reason);
    }
  }
}

TEST(Qemu_virt_types, WhatIsKeptForTheFirmware) {
  struct Case { uint32_t type; const char *name; };
  const Case cases[] = {
    {0, efi_region::reserved},  {1, nullptr},                 {2, nullptr},
    {3, efi_region::boot_services}, {4, efi_region::boot_services}, {5, efi_region::runtime},
    {6, efi_region::runtime},   {7, nullptr},                 {8, efi_region::unusable},
    {9, efi_region::acpi},      {10, efi_region::acpi},       {11, efi_region::mmio},
    {12, efi_region::mmio},     {13, efi_region::reserved},   {14, efi_region::persistent},
    {15, efi_region::unaccepted}, {0x70000000, efi_region::reserved}, {0x80000001, efi_region::reserved},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(efi_region_name(c.type), c.name);
  }
}

TEST_F(Qemu_virt, RestartThroughTheFirmwareWhenOffered) {
  sim::firmware().runtime_reset = true;
  EXPECT_EQ(sim::run([&] { platform.restart_machine(); }).end, sim::End::Reset);
  sim::firmware().runtime_reset = false;
  EXPECT_EQ(sim::run([&] { platform.restart_machine(); }).end, sim::End::Hang);
}

// Under UEFI without "-mem=": the firmware's tree is attached, offered to
// the root task and used for RAM; where ResetSystem comes back, its PSCI
// node resets the machine.
TEST_F(Qemu_virt, TheFirmwaresTreeGivesRamAndPsci) {
  std::vector<uint8_t> blob = testsupport::compile_dts(R"(/dts-v1/;
/ {
  #address-cells = <2>; #size-cells = <2>;
  memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x40000000>; };
  firmware { psci { compatible = "arm,psci-1.0"; method = "hvc"; }; };
};)");
  ASSERT_NO_THROW(sim::add_ram(0x40000000, 0x40000000));
  ASSERT_NO_THROW(sim::install_firmware_tree(0x47dfd000, blob));
  sim::firmware().memory_map = {{7, 0x40000000, 0x7dfd, 8}, {9, 0x47dfd000, 0x206, 8}, {7, 0x48003000, 0x37ffd, 8}};
  Internal_module_list list;
  platform.attach_device_tree(&list);
  EXPECT_EQ(list.count, 0u);   // nothing before RAM is looked for
  platform.bring_up();
  ASSERT_EQ(sim::run([&] { platform.detect_ram(); }).end, sim::End::None);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(list.first, &platform.fdt_module);
  ASSERT_EQ(ram->count(), 1u);
  EXPECT_EQ(ram->begin()->begin(), 0x40000000u);
  EXPECT_EQ(ram->begin()->end(), 0x7fffffffu);
  platform.add_platform_regions();
  // the blob keeps its region; the firmware's range lies around it, from
  // the page after the blob's last byte
  ASSERT_EQ(regions->count(), 2u);
  EXPECT_EQ(regions->begin()[0].begin(), 0x47dfd000u);
  EXPECT_EQ(regions->begin()[0].end(), 0x47dfd000u + blob.size() - 1);
  EXPECT_EQ(regions->begin()[0].type(), Region::Root);
  EXPECT_EQ(regions->begin()[1].begin(), ((0x47dfd000u + blob.size() - 1) | 0xfff) + 1);
  EXPECT_EQ(regions->begin()[1].end(), 0x48002fffu);
  EXPECT_EQ(regions->begin()[1].name(), efi_region::acpi);
  fflush(stdout);
  EXPECT_NE(sim::console().find("  RAM from the firmware's device tree at 47dfd000\r\n"), std::string::npos)
      << sim::console();
  sim::firmware().runtime_reset = false;
  sim::Outcome o = sim::run([&] { platform.restart_machine(); });
  EXPECT_EQ(o.end, sim::End::Reset);
  EXPECT_EQ(o.reason, "PSCI SYSTEM_RESET via hvc");
}

// Under UEFI with a memory map that holds no RAM, and no tree: nothing to
// take RAM from.
TEST_F(Qemu_virt, WithoutATreeRamNeedsMemOptions) {
  Internal_module_list list;
  platform.attach_device_tree(&list);   // UEFI entry: no tree address
  EXPECT_EQ(list.count, 0u);
  platform.bring_up();
  sim::Outcome o = sim::run([&] { platform.detect_ram(); });
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_NE(sim::console().find("This platform needs a device tree, please provide one.\r\n\r\n\x1b[1mKey press reboots..."),
            std::string::npos)
      << sim::console();
}

TEST_F(Qemu_virt, WithoutATreeTheFallbackReleaseAddress) {
  Kernel_options rec{};
  for (auto &b : rec.raw) b = 0x5a;
  unsigned dmbs = sim::dmb_count();
  platform.amend_kernel_options(&rec);
  EXPECT_EQ(fmt::rd64(rec.raw + kopt::off_cpu_release_address), 0u);
  EXPECT_EQ(sim::dmb_count(), dmbs + 1);
  EXPECT_EQ(rec.raw[kopt::off_cpu_release_address - 1], 0x5a);
  EXPECT_EQ(rec.raw[kopt::off_cpu_release_address + 8], 0x5a);
}

TEST_F(Qemu_virt, SettingsAndDefaults) {
  EXPECT_EQ(config::ram_base, 0x40000000u);
  EXPECT_EQ(config::default_modaddr, 0x41100000u);
  EXPECT_STREQ(config::platform_name, "qemu-virt");
  EXPECT_TRUE(platform.matches_machine());
  EXPECT_EQ(platform.node_count(), 1u);
  EXPECT_EQ(platform.first_node(), 0u);
  EXPECT_EQ(platform.current_node(), 0u);
  EXPECT_EQ(platform.boot_modules(), static_cast<Boot_modules *>(&platform));
  EXPECT_STREQ(platform.fdt_module.name, ".fdt");

  // The build's one platform is this one: it describes the PL011.
  Platform_list l = platform_list();
  ASSERT_EQ(l.end - l.begin, 1);
  ASSERT_TRUE(l.begin[0]->matches_machine());
  l.begin[0]->bring_up();
  EXPECT_EQ(fmt::rd64(kernel_uart + kopt::uart::off_base_address), 0x09000000u);
}

} // namespace
