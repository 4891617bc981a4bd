// The S32G platform: bring-up of the LINFlexD console and the kernel's
// console description, the reset sequence, and the ARM64 defaults it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/s32g_machine.h"
#include "port/host/sim.h"

#include "drivers/uart.h"
#include "formats/kernel_options.h"
#include "loader/globals.h"
#include "qvlibc/fatal.h"
#include "loader/platform.h"
#include "platform/s32g/platform_s32g.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

// The description the kernel gets of its console, bytes 8-27.
const uint8_t uart_description[20] = {
    0x80, 0x10, 0x6e, 0x01,                           // base_rate 23,990,400
    0x00, 0xc2, 0x01, 0x00,                           // baud 115200
    0x72, 0x00,                                       // irq 114
    0x00,                                             // reg_shift
    0x02,                                             // access_kind
    0x00, 0x80, 0x1c, 0x40, 0x00, 0x00, 0x00, 0x00,   // base_address 0x401C8000
};

// Each test starts from a reset simulation with the S32G machine installed, no console, no
// selected platform and a cleared kernel_uart and flag word. The platform object itself comes from
// the build's own list, so the tests do not construct one.
class PlatformS32gTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    machine = sim::install_s32g_machine();
    // The cast is unchecked: it relies on entry 0 of the list being the S32G platform.
    s32g = static_cast<Platform_s32g *>(platform_list().begin[0]);
    set_console_uart(nullptr);
    plat = nullptr;
    // Starting from zero lets the tests show that bring_up leaves bytes 0-7 alone.
    memset(kernel_uart, 0, sizeof kernel_uart);
    loader_kernel_flags = 0;
  }
  void TearDown() override {
    // Both pointers are globals that outlive the fixture, so they are cleared for whatever test
    // runs next.
    set_console_uart(nullptr);
    plat = nullptr;
  }

  sim::S32g_machine machine;
  Platform_s32g *s32g;
};

TEST_F(PlatformS32gTest, BringUpDescribesTheUartAndMakesItTheConsole) {
  loader_kernel_flags = 4;   // "-noserial"'s bit stays
  sim::Outcome o = sim::run([&] { s32g->bring_up(); });
  ASSERT_EQ(o.end, sim::End::None) << o.reason;
  // The description starts at byte 8; the eight bytes before it must keep the zeros from SetUp.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(kernel_uart[i], 0) << "byte " << i;
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(kernel_uart[8 + i], uart_description[i]) << "byte " << 8 + i;
  // The bits are added, not assigned: 0x4 | 0x700000 = 0x700004.
  EXPECT_EQ(loader_kernel_flags, 0x700004u);
  EXPECT_EQ(machine.uart->init_entries, 1u);

  // The flush pushes out buffered text before the check. The newline gains a carriage return on
  // the way, so 6 characters leave as 7 bytes.
  sim::Outcome printed = sim::run([] {
    printf("hello\n");
    fflush(nullptr);
  });
  ASSERT_EQ(printed.end, sim::End::None) << printed.reason;
  EXPECT_EQ(machine.uart->transmitted, "hello\r\n");
}

TEST_F(PlatformS32gTest, SecondBringUpInitialisesAgainAndRewritesTheDescription) {
  ASSERT_EQ(sim::run([&] { s32g->bring_up(); }).end, sim::End::None);
  Uart *first = console_uart();
  ASSERT_NE(first, nullptr);
  // With the old description overwritten and the console pointer cleared, the checks below can
  // pass only if the second bring_up sets both again.
  memset(kernel_uart + 8, 0xee, 20);
  set_console_uart(nullptr);

  ASSERT_EQ(sim::run([&] { s32g->bring_up(); }).end, sim::End::None);
  // The same UART object, initialised a second time.
  EXPECT_EQ(console_uart(), first);
  EXPECT_EQ(machine.uart->init_entries, 2u);
  EXPECT_EQ(memcmp(kernel_uart + 8, uart_description, 20), 0);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(kernel_uart[i], 0) << "byte " << i;
}

TEST_F(PlatformS32gTest, PanicPrintsWaitsForAKeyAndResetsWithTheFiveStores) {
  // bring_up is called directly here, not through select_platform, so plat has to be set by hand.
  plat = s32g;
  ASSERT_EQ(sim::run([&] { s32g->bring_up(); }).end, sim::End::None);
  // Dropping earlier output leaves only the panic text to compare.
  machine.uart->transmitted.clear();
  // The key must be queued before the panic, which otherwise ends the run waiting for one.
  sim::queue_serial_input("k");
  sim::Outcome o = sim::run([] { panic("No KIP found!"); });
  EXPECT_EQ(o.end, sim::End::Reset) << o.reason;
  EXPECT_EQ(machine.uart->transmitted,
            "No KIP found!\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\nRebooting.\r\n\r\n");

  // Order matters as well as content: the last two stores go to the same address with different
  // values, so the final register state alone could not show both.
  struct Store { uint64_t addr; unsigned width; uint64_t value; };
  const std::vector<Store> want = {
      {0x40078018, 1, 0x0f}, {0x40088004, 4, 2}, {0x40088008, 4, 1},
      {0x40088000, 4, 0x5af0}, {0x40088000, 4, 0xa50f},
  };
  const std::vector<sim::Mmio_write> &got = sim::mmio_writes();
  // A fatal check, because the loop below indexes got by want's length.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].addr, want[i].addr) << "store " << i;
    EXPECT_EQ(got[i].width, want[i].width) << "store " << i;
    EXPECT_EQ(got[i].value, want[i].value) << "store " << i;
  }
  EXPECT_TRUE(machine.reset->reset_done);
}

TEST_F(PlatformS32gTest, PanicWaitsForTheKeyBeforeAnyReset) {
  plat = s32g;
  ASSERT_EQ(sim::run([&] { s32g->bring_up(); }).end, sim::End::None);
  sim::Outcome o = sim::run([] { panic("stuck"); });
  // No key on the serial line: the run ends waiting, nothing was reset.
  EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
  EXPECT_TRUE(sim::mmio_writes().empty());
}

TEST_F(PlatformS32gTest, KeepsTheArm64Defaults) {
  EXPECT_EQ(s32g->node_count(), 1u);
  EXPECT_EQ(s32g->first_node(), 0u);
  EXPECT_EQ(s32g->current_node(), 0u);
  EXPECT_TRUE(s32g->matches_machine());
  EXPECT_EQ(s32g->kernel_type, EL_Support::Unknown);
  EXPECT_EQ(s32g->fdt_module.next, nullptr);
  EXPECT_STREQ(s32g->fdt_module.name, ".fdt");
  EXPECT_FALSE(s32g->dt.have_fdt());
  // The cast converts to the base class first, so the comparison holds wherever that base lies
  // inside the object.
  EXPECT_EQ(s32g->boot_modules(), static_cast<Boot_modules *>(s32g));

  // The loader's view of an address and the physical address convert
  // through the port, which is the identity on the board.
  for (uint64_t pa : {0x80000000ull, 0x80200000ull, 0x12345000ull}) {
    // The expected value goes through the port because a host run need not place memory at its
    // board address.
    uint64_t loader = uint64_t(reinterpret_cast<uintptr_t>(port::phys_to_ptr(pa)));
    EXPECT_EQ(s32g->phys_to_loader(pa), loader);
    EXPECT_EQ(s32g->loader_to_phys(loader), pa);
  }
}

TEST_F(PlatformS32gTest, FallbackReleaseAddressAndNoCpuBootArea) {
  Kernel_options k;
  // The filler is non-zero, so a release address of 0 must have been written, and a stray write
  // elsewhere shows up.
  memset(k.raw, 0x5a, sizeof k.raw);
  // The counter is cumulative, so only the difference counts.
  unsigned barriers = sim::dmb_count();
  write_fallback_release_address(&k);
  EXPECT_EQ(sim::dmb_count(), barriers + 1);
  EXPECT_EQ(fmt::rd64(k.raw + kopt::off_cpu_release_address), 0u);
  for (unsigned i = 0; i < sizeof k.raw; ++i) {
    if (i < kopt::off_cpu_release_address || i >= kopt::off_cpu_release_address + 8) {
      EXPECT_EQ(k.raw[i], 0x5a) << "byte " << i;
    }
  }

  memset(k.raw, 0x5a, sizeof k.raw);
  // The qualified name bypasses virtual dispatch and runs Platform_arm's own version, on a
  // refilled record so the zero must come from this call.
  s32g->Platform_arm::amend_kernel_options(&k);
  EXPECT_EQ(fmt::rd64(k.raw + kopt::off_cpu_release_address), 0u);

  EXPECT_EQ(cpu_boot::start(), 0u);
  EXPECT_EQ(cpu_boot::end(), 0u);
  EXPECT_EQ(cpu_boot::fallback_release_address(), 0u);
  // The list is emptied first, so a count of 0 afterwards means that the empty area, with start
  // and end both 0, added no region.
  regions->init(regions_storage, regions_capacity, "regions");
  s32g->add_cpu_boot_region();
  EXPECT_EQ(regions->count(), 0u);
}

} // namespace
