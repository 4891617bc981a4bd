// The firmware console device against the simulated firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/sim.h"
#include "drivers/efi_console_uart.h"
#include "drivers/uart.h"
#include "drivers/efi_firmware.h"
#include "qvlibc/stdio.h"

namespace {

// Each test starts on a reset simulated machine, with the firmware's system table installed before
// the console device is first used. The tests queue keys in the simulated firmware and read them
// back through the device, or write through it and look at what reached the firmware. The device
// object outlives a single test, and so can a key it has read ahead, which is why SetUp reads
// until -1.
class Efi_console : public ::testing::Test {
protected:
  void SetUp() override {
    sim::reset();
    efi_firmware.system_table = sim::system_table();
    while (efi_console.get_char(false) != -1) {   // nothing pending from an earlier test
    }
  }
  void TearDown() override {
    set_console_uart(nullptr);
    sim::reset();
  }
};

TEST_F(Efi_console, KeysWithoutUnicodeCharacterAreSkipped) {
  struct Case { const char *name; std::vector<sim::Key> keys; std::vector<int> expect; };
  const std::vector<Case> cases = {
      {"function key then x", {{0x0b, 0}, {0, 'x'}}, {0x78, -1}},
      {"only function keys", {{0x01, 0}, {0x17, 0}}, {-1}},
      {"plain keys in order", {{0, 'a'}, {0, '\r'}}, {'a', '\r', -1}},
      {"wide character", {{0, 0x263a}}, {0x263a, -1}},
      {"empty queue", {}, {-1}},
  };
  for (const Case &c : cases) {
    sim::firmware().keys.assign(c.keys.begin(), c.keys.end());
    // The list ends in -1, so the last read also shows that skipping function keys ends without
    // blocking once the queue is empty.
    for (size_t i = 0; i < c.expect.size(); ++i)
      EXPECT_EQ(efi_console.get_char(false), c.expect[i]) << c.name << " #" << i;
    EXPECT_TRUE(sim::firmware().keys.empty()) << c.name;
  }
}

TEST_F(Efi_console, CharAvailReadsAheadWithoutLosingTheKey) {
  sim::firmware().keys = {{0x0c, 0}, {0, 'q'}};
  EXPECT_TRUE(efi_console.char_avail());
  // The first call had to take both keys to learn that a usable one exists, so 'q' now lives only
  // in the device.
  EXPECT_TRUE(sim::firmware().keys.empty());
  EXPECT_TRUE(efi_console.char_avail()) << "the pending key still counts";
  EXPECT_EQ(efi_console.get_char(true), 'q');
  EXPECT_FALSE(efi_console.char_avail());
}

TEST_F(Efi_console, OutputGoesToConOutOneCharacterEach) {
  EXPECT_EQ(efi_console.write("ab\xe9", 3, true), 3);
  // A sign-extended 0xe9 would arrive as 0xffe9 instead of 0x00e9.
  EXPECT_EQ(sim::firmware().conout, std::u16string(u"ab\u00e9")) << "bytes are zero-extended";
  set_console_uart(&efi_console);
  printf("x\ny\n");
  EXPECT_EQ(sim::firmware().conout, std::u16string(u"ab\u00e9x\r\ny\r\n"));
  EXPECT_EQ(sim::console(), "ab\xe9x\r\ny\r\n");
}

TEST_F(Efi_console, ConsoleGetcharWaitsForAKey) {
  set_console_uart(&efi_console);
  sim::firmware().keys = {{0x0b, 0}, {0, 'y'}};
  EXPECT_EQ(console_getchar(), 'y');
  // Nothing queued during the restart path: the simulation ends the wait.
  sim::Outcome o = sim::run([] {
    port::note_restart_path();
    console_getchar();
  });
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_EQ(o.reason, "no key queued for the restart path");
}

TEST_F(Efi_console, InitAnswersReady) {
  EXPECT_TRUE(efi_console.init(nullptr));
}

} // namespace
