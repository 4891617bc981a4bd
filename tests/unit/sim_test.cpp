// The simulated machine: RAM at its offset, the ways a run ends, input
// starvation, faults outside RAM, the bus, the CPU state and the firmware.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "port/host/s32g_machine.h"
#include "port/host/sim.h"
#include "formats/format_error.h"
#include "port/firmware.h"
#include "port/port.h"

namespace {

// The simulator's state is global, so it is reset on both sides of each test. TearDown also runs
// when a failed ASSERT leaves the test body early, so the next test still starts from the
// defaults.
class Sim : public ::testing::Test {
protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }
};

TEST_F(Sim, RamLiesAtTheOffsetAndIsGoneAfterReset) {
  ASSERT_NO_THROW(sim::add_ram(0x80000000, 0x100000));
  uint8_t *p = port::phys_bytes(0x80001234);
  // A physical address is used through the host pointer at that address plus phys_offset, so
  // converting in either direction is one addition or subtraction.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), 0x80001234 + sim::phys_offset);
  EXPECT_EQ(port::ptr_to_phys(p), 0x80001234u);
  p[0] = 0x5a;
  EXPECT_EQ(*static_cast<uint8_t *>(port::phys_to_ptr(0x80001234)), 0x5a);
  EXPECT_TRUE(sim::is_ram(0x80000000, 0x100000));
  // The bank ends at 0x80100000 and this range at 0x80101000. A range that is only partly inside
  // RAM does not count as RAM.
  EXPECT_FALSE(sim::is_ram(0x800ff000, 0x2000));
  EXPECT_FALSE(sim::is_ram(0x7ffff000));

  struct Bad { uint64_t base, size; const char *why; };
  // The first bank starts inside the existing one, the second (0x7ff00000 to 0x80100000) encloses
  // it, the third is 0x100 off a page boundary, and the last ends 0x1000 beyond phys_limit.
  const Bad bad[] = {
      {0x80080000, 0x100000, "overlaps"},
      {0x7ff00000, 0x200000, "overlaps"},
      {0x90000100, 0x1000, "page-aligned"},
      {sim::phys_limit - 0x1000, 0x2000, "outside"},
  };
  for (const Bad &b : bad) {
    std::string err;
    try {
      sim::add_ram(b.base, b.size);
      ADD_FAILURE() << "accepted " << std::hex << b.base;
    } catch (const bimg::Input_error &e) {
      err = e.what();
    }
    // If nothing was thrown, err is still empty and this check fails along with the ADD_FAILURE
    // above.
    EXPECT_NE(err.find(b.why), std::string::npos) << err;
  }
  // A refused bank must leave the list as it was, so only the first one is there.
  ASSERT_EQ(sim::ram_banks().size(), 1u);

  sim::reset();
  EXPECT_TRUE(sim::ram_banks().empty());
  EXPECT_FALSE(sim::is_ram(0x80000000));
  EXPECT_NO_THROW(sim::add_ram(0x80000000, 0x100000)) << "reset must unmap the bank";
  EXPECT_EQ(port::phys_bytes(0x80001234)[0], 0) << "a new bank is zero-filled";
}

TEST_F(Sim, AccessOutsideRamEndsTheRunWithTheAddress) {
  ASSERT_NO_THROW(sim::add_ram(0x80000000, 0x10000));
  ASSERT_NO_THROW(sim::add_ram(0x80100000, 0x10000));
  struct Case { uint64_t pa; bool write; const char *reason; };
  // The two banks leave a hole from 0x80010000 to 0x80100000. The cases touch the word below the
  // first bank, the first byte after it, the middle of the hole, address zero, and an address past
  // phys_limit, which no bank can cover. The reason must carry the physical address, not the host
  // pointer that was dereferenced.
  const Case cases[] = {
      {0x7ffffff8, false, "access outside simulated memory at 0x7ffffff8"},
      {0x80010000, true, "access outside simulated memory at 0x80010000"},
      {0x80050000, false, "access outside simulated memory at 0x80050000"},
      {0x0, true, "access outside simulated memory at 0x0"},
      {sim::phys_limit + 0x40, false, "access outside simulated memory at 0x300000000040"},
  };
  for (const Case &c : cases) {
    sim::Outcome o = sim::run([&] {
      // volatile keeps the compiler from dropping the load, whose value is discarded. Without it
      // the read cases might never touch memory.
      volatile uint64_t *p = static_cast<volatile uint64_t *>(port::phys_to_ptr(c.pa));
      if (c.write) *p = 1;
      else (void)*p;
    });
    EXPECT_EQ(o.end, sim::End::Panic) << std::hex << c.pa;
    EXPECT_EQ(o.reason, c.reason);
  }
  // RAM itself stays usable and a later run is clean.
  sim::Outcome o = sim::run([] { *port::phys_bytes(0x8010fff0) = 7; });
  EXPECT_EQ(o.end, sim::End::None);
  EXPECT_EQ(*port::phys_bytes(0x8010fff0), 7);
}

// Does nothing, because only its address matters: the test looks for it to see which handler is
// installed.
void marker_handler(int, siginfo_t *, void *) {}

// A run may take over the fault and alarm signals and the alternate signal stack, but the caller
// must get back what it had. One signal is checked at a time, with the marker as the caller's
// handler.
TEST_F(Sim, RunRestoresSignalHandlers) {
  stack_t stack_before{}, stack_after{};
  sigaltstack(nullptr, &stack_before);
  struct sigaction mine{}, saved{}, after{};
  mine.sa_sigaction = marker_handler;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGALRM}) {
    ASSERT_EQ(sigaction(sig, &mine, &saved), 0);
    // No RAM is added in this test, so this store faults, with a watchdog of 5 seconds set. The
    // empty run after it returns normally, so both ways out of sim::run come before the check.
    sim::run([] { *port::phys_bytes(0x1000) = 1; }, 5);
    sim::run([] {});
    // One call does two things: it puts back the handler from before the test and stores in after
    // the one that was in place, which is what the runs left behind.
    sigaction(sig, &saved, &after);
    EXPECT_EQ(after.sa_sigaction, marker_handler) << "signal " << sig;
  }
  sigaltstack(nullptr, &stack_after);
  EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp);
  EXPECT_EQ(stack_after.ss_flags, stack_before.ss_flags);
}

TEST_F(Sim, WaysARunEnds) {
  sim::S32g_machine m = sim::install_s32g_machine();
  (void)m;
  struct Case {
    const char *name;
    std::function<void()> body;
    sim::End end;
    std::string reason;
    uint64_t entry;
  };
  // Each body stops in a different way, and the outcome must give the kind of end, the text and,
  // for a kernel entry alone, the entry address. A body that simply returns gives End::None with
  // an empty reason.
  const std::vector<Case> cases = {
      {"returns", [] {}, sim::End::None, "", 0},
      {"kernel", [] { port::call_kernel(0x80200000); }, sim::End::Kernel, "kernel entered at 0x80200000", 0x80200000},
      {"spin", [] { port::spin_forever("No platform found, hangup."); }, sim::End::Hang, "No platform found, hangup.", 0},
      {"reset sequence then spin",
       [] {
         port::mmio_write8(0x40078018, 0x0f);
         port::mmio_write32(0x40088004, 0x1);
         // The two key stores count only in this order, 0x5af0 and then 0xa50f. They do not stop
         // the run themselves: spin_forever does, and it reports Reset instead of Hang because the
         // sequence came first.
         port::mmio_write32(0x40088000, 0x5af0);
         port::mmio_write32(0x40088000, 0xa50f);
         port::spin_forever("reset");
       },
       sim::End::Reset, "reset", 0},
      {"inverted key alone is no reset",
       [] {
         // The same two values in the opposite order, so the spin that follows is an ordinary
         // hang.
         port::mmio_write32(0x40088000, 0xa50f);
         port::mmio_write32(0x40088000, 0x5af0);
         port::spin_forever("after reset");
       },
       sim::End::Hang, "after reset", 0},
      {"unmapped device", [] { port::mmio_read32(0x12345678); }, sim::End::Panic,
       "access to unmapped device address 0x12345678", 0},
      {"firmware reset unavailable", [] { if (!port::fw::reset_system()) port::spin_forever("no reset"); },
       sim::End::Hang, "no reset", 0},
  };
  for (const Case &c : cases) {
    // Each case gets a fresh machine. Otherwise the finished reset sequence of one case could turn
    // the spin of the next into a Reset.
    sim::reset();
    sim::install_s32g_machine();
    sim::Outcome o = sim::run(c.body);
    EXPECT_EQ(o.end, c.end) << c.name << ": " << sim::end_name(o.end) << " " << o.reason;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    EXPECT_EQ(o.entry, c.entry) << c.name;
  }
  sim::reset();
  // With runtime_reset set, the firmware call itself ends the run as a reset. In the table above
  // it is not set, so reset_system returns false and the body goes on to spin.
  sim::firmware().runtime_reset = true;
  sim::Outcome o = sim::run([] { port::fw::reset_system(); });
  EXPECT_EQ(o.end, sim::End::Reset);
}

TEST_F(Sim, ResetRegisterStoresAreRecorded) {
  // The machine is kept because its reset device is examined after the run, when reset_done must
  // be set.
  sim::S32g_machine m = sim::install_s32g_machine();
  sim::run([] {
    port::mmio_write8(0x40078018, 0x0f);
    port::mmio_write32(0x40088008, 0x3);
    port::mmio_write32(0x40088000, 0x5af0);
    port::mmio_write32(0x40088000, 0xa50f);
    port::mmio_write8(0x401c8038, 'x');   // the console is not recorded
  });
  // The log keeps the stores in program order with their widths. The byte sent to 0x401c8038 is
  // missing from it and turns up in sim::console() instead.
  const std::vector<sim::Mmio_write> expect = {
      {0x40078018, 1, 0x0f}, {0x40088008, 4, 3}, {0x40088000, 4, 0x5af0}, {0x40088000, 4, 0xa50f}};
  ASSERT_EQ(sim::mmio_writes().size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(sim::mmio_writes()[i].addr, expect[i].addr) << i;
    EXPECT_EQ(sim::mmio_writes()[i].width, expect[i].width) << i;
    EXPECT_EQ(sim::mmio_writes()[i].value, expect[i].value) << i;
  }
  EXPECT_TRUE(m.reset->reset_done);
  EXPECT_EQ(port::mmio_read32(0x40088008), 3u);
  EXPECT_EQ(sim::console(), "x");
}

TEST_F(Sim, StarvedInputEndsTheRun) {
  struct Case { const char *name; bool restart; bool serial; sim::End end; const char *reason; };
  // The restart flag decides how starvation is reported, a Hang during boot or a Panic on the
  // restart path. Whether the key is polled through the firmware or the serial port must make no
  // difference.
  const Case cases[] = {
      {"firmware key mid-boot", false, false, sim::End::Hang, "waiting for console input, none queued"},
      {"firmware key on restart", true, false, sim::End::Panic, "no key queued for the restart path"},
      {"uart key mid-boot", false, true, sim::End::Hang, "waiting for console input, none queued"},
      {"uart key on restart", true, true, sim::End::Panic, "no key queued for the restart path"},
  };
  for (const Case &c : cases) {
    sim::reset();
    sim::install_s32g_machine();
    unsigned long polls = 0;
    sim::Outcome o = sim::run([&] {
      if (c.restart) port::note_restart_path();
      // With no key queued neither poll succeeds, so the loop has no exit of its own. The
      // simulator has to end the run from inside a poll.
      for (;;) {
        ++polls;
        if (c.serial) {
          if (port::mmio_read32(0x401c8014) & 0x200) return;
        } else {
          uint16_t scan, uc;
          if (port::fw::read_key(sim::system_table(), &scan, &uc)) return;
        }
      }
    });
    EXPECT_EQ(o.end, c.end) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    // polls goes up before each poll, so it also counts the one that never returns. Equality means
    // the run was cut on exactly poll number starvation_polls.
    EXPECT_EQ(polls, sim::starvation_polls) << c.name;
  }
  // A queued key is found, and resets the count.
  sim::reset();
  sim::firmware().keys.push_back({0, 'k'});
  uint16_t uc = 0;
  // uc lives outside the body and is captured by reference, so the key can be checked after the
  // run.
  sim::Outcome o = sim::run([&] {
    uint16_t scan;
    while (!port::fw::read_key(sim::system_table(), &scan, &uc)) {
    }
  });
  EXPECT_EQ(o.end, sim::End::None);
  EXPECT_EQ(uc, 'k');
}

// The reason a run stopped on the restart path gives: what the loader said
// before the prompt, however its console wrote the line ends.
TEST_F(Sim, FatalReasonIsWhatTheLoaderSaidBeforeThePrompt) {
  // The prompt marks where the message ends: without it the result is the fallback, even when the
  // console holds text.
  const std::string prompt = "\n\x1b[1mKey press reboots...\x1b[m\n";
  struct Case { const char *what; std::string said; const char *reason; };
  // Colour codes, blank lines and carriage returns are dropped, and so are indented progress lines
  // ahead of the message. A message on several lines is joined with single spaces, as in the
  // placement case, where the region list after it is left out. The closing "Assertion" line gives
  // way to the detailed line before it.
  const Case cases[] = {
      {"panic", "  Scanning modules\nKernel requires EL2 (virtualization) but running in EL1.\n" + prompt,
       "Kernel requires EL2 (virtualization) but running in EL1."},
      {"firmware line ends", "  Scanning\r\n\r\n\r\nThis is an invalid binary, fix it (x).\r\n\r" + prompt,
       "This is an invalid binary, fix it (x)."},
      {"message ending in a newline", "Can't load module (bad)\n\n" + prompt, "Can't load module (bad)"},
      {"assertion", "loader/mbi.cpp:40: add: Assertion `n <= 128' failed.\nAssertion\n" + prompt,
       "loader/mbi.cpp:40: add: Assertion `n <= 128' failed."},
      {"a line that only says Assertion", "  Assertion\nAssertion\n" + prompt, "Assertion"},
      {"placement with its lists after it",
       "fatal: could not find free RAM region for modules\n       need 7000 bytes above 83fff000\n"
       "Regions of list 'RAM'\n    [  80000000,   83ffffff] {     4000000} Ram\n" + prompt,
       "fatal: could not find free RAM region for modules need 7000 bytes above 83fff000"},
      {"coloured text", "\x1b[31mthe loader stopped\x1b[m\n" + prompt, "the loader stopped"},
      {"nothing said", prompt, "fallback"},
      {"no prompt (console off)", "Kernel requires EL2\n", "fallback"},
      {"nothing at all", "", "fallback"},
  };
  for (const Case &c : cases) EXPECT_EQ(sim::fatal_reason(c.said, "fallback"), c.reason) << c.what;
}

TEST_F(Sim, WatchdogEndsARunThatNeverStops) {
  sim::Outcome o = sim::run([] {
    // The volatile counter gives the endless loop a side effect, so the compiler may not assume
    // that it ends or remove it. Only the one-second watchdog can stop it.
    for (volatile unsigned i = 0;; i = i + 1) {
    }
  }, 1);
  EXPECT_EQ(o.end, sim::End::Hang);
  EXPECT_EQ(o.reason, "timeout after 1 s");
  // The timer is off again: a later run without a watchdog is not cut.
  o = sim::run([] {});
  EXPECT_EQ(o.end, sim::End::None);
}

TEST_F(Sim, ProcessorState) {
  EXPECT_EQ(port::read_sysreg(port::Sysreg::MIDR_EL1), 0x410fd034u);
  EXPECT_EQ(port::read_sysreg(port::Sysreg::MPIDR_EL1), 0x80000000u);
  EXPECT_EQ(port::read_sysreg(port::Sysreg::ID_AA64PFR0_EL1), 0x2222u);
  // CurrentEL holds the level in bits 3:2, so EL2 reads as 8 and EL1 as 4.
  EXPECT_EQ(port::current_el(), 2u << 2);
  sim::set_exception_level(1);
  EXPECT_EQ(port::current_el(), 1u << 2);
  // A register set by a test keeps its value until sim::reset, which also restores the exception
  // level and clears the barrier count.
  sim::set_sysreg(port::Sysreg::MPIDR_EL1, 0x80000101);
  EXPECT_EQ(port::read_sysreg(port::Sysreg::MPIDR_EL1), 0x80000101u);
  port::dmb_ish();
  port::dmb_ish();
  EXPECT_EQ(sim::dmb_count(), 2u);
  sim::reset();
  EXPECT_EQ(port::read_sysreg(port::Sysreg::MPIDR_EL1), 0x80000000u);
  EXPECT_EQ(port::current_el(), 8u);
  EXPECT_EQ(sim::dmb_count(), 0u);
}

TEST_F(Sim, FirmwareConsoleAndTables) {
  const uint16_t text[] = {'E', 'F', 'I', '\n', 0x263a, 0};
  port::fw::output_string(sim::system_table(), text);
  // OutputString passes the text as it is; Print, as gnu-efi's, puts a
  // carriage return in front of each line feed.
  port::fw::print("ok\n");
  EXPECT_EQ(sim::firmware().conout, std::u16string(u"EFI\n\u263aok\r\n"));
  // The byte console keeps the low byte of each 16-bit character, so 0x263a arrives as 0x3a.
  // conout above keeps the full character.
  EXPECT_EQ(sim::console(), std::string("EFI\n\x3aok\r\n"));

  // Only the addresses of these two matter: they stand for distinct tables, so a lookup that
  // matched the wrong GUID would show.
  int acpi1 = 0, acpi2 = 0;
  sim::firmware().configuration = {{port::fw::acpi_10_guid, &acpi1}, {port::fw::acpi_20_guid, &acpi2}};
  void *t = nullptr;
  EXPECT_TRUE(port::fw::get_configuration_table(port::fw::acpi_20_guid, &t));
  EXPECT_EQ(t, &acpi2);
  // Removes the ACPI 2.0 entry. The lookup must now fail and leave t null, not fall back to the
  // ACPI 1.0 table that is still listed.
  sim::firmware().configuration.pop_back();
  t = nullptr;
  EXPECT_FALSE(port::fw::get_configuration_table(port::fw::acpi_20_guid, &t));
  EXPECT_EQ(t, nullptr);
  // The published byte order of the ACPI 2.0 GUID's first field.
  EXPECT_EQ(port::fw::acpi_20_guid.bytes[0], 0x71);
  EXPECT_EQ(port::fw::acpi_20_guid.bytes[3], 0x88);

  EXPECT_FALSE(sim::firmware().lib_initialized);
  port::fw::initialize_lib(sim::image_handle(), sim::system_table());
  EXPECT_TRUE(sim::firmware().lib_initialized);

  sim::firmware().memory_map = {{7, 0x80000000, 16, 0xf}, {4, 0x90000000, 1, 0}};
  std::vector<uint64_t> seen;
  // The lambda captures nothing, so the vector reaches it through the ctx pointer. The descriptors
  // must arrive in map order.
  EXPECT_TRUE(port::fw::for_each_memory_descriptor(
      [](const port::fw::Memory_descriptor &d, void *ctx) {
        static_cast<std::vector<uint64_t> *>(ctx)->push_back(d.physical_start);
      },
      &seen));
  EXPECT_EQ(seen, (std::vector<uint64_t>{0x80000000, 0x90000000}));
  // The map still has its two entries, so the failure comes from the boot services being off.
  sim::firmware().boot_services = false;
  EXPECT_FALSE(port::fw::for_each_memory_descriptor([](const port::fw::Memory_descriptor &, void *) {}, nullptr));
}

TEST_F(Sim, LoaderImageSeamGivesLoaderAddresses) {
  // The image is described with physical addresses, while the port functions return host
  // addresses, each higher by phys_offset. The info record comes back as a pointer and is
  // converted to physical for the comparison.
  sim::set_loader_image({0x80200000, 0x80201000, 0x80280000, 0x80270040});
  EXPECT_EQ(port::loader_load_address(), 0x80200000 + sim::phys_offset);
  EXPECT_EQ(port::loader_image_start(), 0x80201000 + sim::phys_offset);
  EXPECT_EQ(port::loader_data_end(), 0x80280000 + sim::phys_offset);
  EXPECT_EQ(port::ptr_to_phys(port::image_info_record()), 0x80270040u);
  sim::set_boot_args(0x83000000, 1, 2, 3);
  EXPECT_EQ(port::boot_args()[0], 0x83000000u);
  EXPECT_EQ(port::boot_args()[3], 3u);
  sim::reset();
  EXPECT_EQ(port::boot_args()[0], 0u);
}

} // namespace
