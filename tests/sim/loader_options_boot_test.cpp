// The loader's own options in whole boots of the example image: an empty
// command line, "-noserial", "-wait", "-presetmem=", "-mem=" against a tree.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

using boot::num;
using nlohmann::json;

namespace {

// Arguments for a boot through the direct entry with the board's tree. The image stays first, so
// callers may append further options to the result.
std::vector<std::string> with_tree(const std::string &img) {
  return {img, "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr};
}

using qvtest::contains;

} // namespace

TEST(LoaderOptions, EmptyCommandLineIsANormalBoot) {
  boot::Result r = boot::qvsim(with_tree(boot::image({"--loader-cmdline", ""})));
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_TRUE(contains(r.console, "\r\nQv Bootstrapper\r\n  Build: ")) << r.console;
  EXPECT_FALSE(contains(r.console, "waiting for key input"));
  // the default module address
  for (unsigned i = 3; i < 18; ++i) EXPECT_GE(num(r.report["modules"][i]["start"]), 0x81300000u);
  // The count includes the tree, which is handed on beside the image's own modules.
  EXPECT_EQ(r.report["mbi"]["mods_count"], 19);
}

// Both entries are run because they differ in what may appear before the options are read. The
// expected console is the whole output, compared for equality, so a stray prompt or banner fails
// the test.
TEST(LoaderOptions, NoserialSilencesTheLoaderAndWaitDoesNotWait) {
  struct Case { const char *what; std::vector<std::string> args; std::string console; };
  // Without a tree the RAM has to come from "-mem="; the second image leaves that option out and
  // relies on the tree.
  std::string fw = boot::image({"--loader-cmdline", "bootstrap -noserial -wait -mem=2G@0x80000000"});
  std::string dt = boot::image({"--loader-cmdline", "bootstrap -noserial -wait"});
  const Case cases[] = {
      // the firmware's own banner comes before the loader reads its options
      {"firmware", {fw}, "EFI Qv::Bootstrap\r\n\r"},
      {"tree", with_tree(dt), ""},
  };
  for (const Case &c : cases) {
    boot::Result r = boot::qvsim(c.args);
    // No "--keys" is given, so a loader that did wait would end as a hang with status 4, as in the
    // next test, and not reach 0.
    ASSERT_EQ(r.status, 0) << c.what << r.errors << r.console;
    EXPECT_EQ(r.console, c.console) << c.what;
    ASSERT_EQ(r.report["kernel_options"].size(), 1u);
    // Only this one bit is checked; the mask lets the other flags take any value.
    EXPECT_EQ(num(r.report["kernel_options"][0]["flags"]) & 0x4, 0x4u) << c.what;
  }
}

TEST(LoaderOptions, WaitWithAndWithoutAKey) {
  std::string img = boot::image({"--loader-cmdline", "bootstrap -wait"});
  std::vector<std::string> args = with_tree(img);
  args.insert(args.end(), {"--keys", "x"});
  boot::Result key = boot::qvsim(args);
  ASSERT_EQ(key.status, 0) << key.errors << key.console;
  EXPECT_TRUE(contains(key.console, "\r\nQv Bootstrapper is waiting for key input to continue...\r\n"
                                    "    ...going on.\r\n")) << key.console;

  // The same image again, with the arguments built afresh so that "--keys" is absent.
  boot::Result none = boot::qvsim(with_tree(img));
  EXPECT_EQ(none.status, 4) << none.errors;   // a hang
  EXPECT_EQ(none.report["end"], "hang");
  EXPECT_TRUE(contains(none.report["reason"].get<std::string>(), "input")) << none.report["reason"];
  const std::string tail = "waiting for key input to continue...\r\n";
  // Guards the subtraction below, which would wrap around on a console shorter than the prompt.
  ASSERT_GE(none.console.size(), tail.size());
  EXPECT_EQ(none.console.substr(none.console.size() - tail.size()), tail);
}

// The expected gaps are worked out here from the report, then checked twice: against the bytes of
// the RAM dump and against the lines the loader printed.
TEST(LoaderOptions, PresetmemFillsExactlyTheFreeGaps) {
  // 64 MiB of RAM for the loader, the image inside it, so that presetting
  // has to spare the loader's own region too.
  constexpr uint64_t base = 0x80000000, size = 64ull << 20;
  // The value is wider than a byte on purpose: of 0x1a5 only the low byte 0xa5 is expected in
  // memory and in the message.
  std::string img = boot::image({"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=64M@0x80000000 -presetmem=0x1a5"});
  std::string dump = boot::scratch("ram.bin");
  boot::Result r = boot::qvsim({img, "--load-addr", "0x83000000", "--dump", "0x80000000:64M:" + dump});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  std::ifstream f(dump, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> ram((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(ram.size(), size);

  // What was recorded while presetting ran: the final list and the
  // loader's own region, which is taken out only afterwards.
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const json &g : r.report["regions"]) used.emplace_back(num(g["begin"]), num(g["end"]));
  // data_end is exclusive while the regions' ends are inclusive, hence the - 1.
  used.emplace_back(num(r.report["loader_image"]["image_start"]), num(r.report["loader_image"]["data_end"]) - 1);
  // The free gaps: RAM minus the merged recorded ranges.
  std::sort(used.begin(), used.end());
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  // The lowest address not yet known to be used or counted as a gap. With a first range of
  // 0x80001000-0x80001fff, the gap is 0x80000000-0x80000fff and the cursor moves to 0x80002000.
  uint64_t cursor = base;
  for (auto &u : used) {
    // A range nested in an earlier one must not pull the cursor back, and one beyond the RAM must
    // not open a gap.
    if (u.second < cursor || u.first >= base + size) continue;
    if (u.first > cursor) gaps.emplace_back(cursor, u.first - 1);
    cursor = u.second + 1;
  }
  if (cursor < base + size) gaps.emplace_back(cursor, base + size - 1);
  // With fewer gaps the test would not show that presetting resumes after a used range.
  ASSERT_GE(gaps.size(), 2u);
  std::string announced;
  size_t wrong = 0;
  char line[96];
  for (auto &g : gaps) {
    snprintf(line, sizeof line, "Presetting memory %16lx - %16lx to '0xa5'\r\n", (unsigned long)g.first,
             (unsigned long)g.second);
    announced += line;
    // Mismatches are counted, not expected one by one, since a failure could otherwise print
    // millions of messages.
    for (uint64_t x = g.first; x <= g.second; ++x) wrong += ram[x - base] != 0xa5;
  }
  EXPECT_EQ(wrong, 0u);
  size_t at = r.console.find("Presetting memory");
  ASSERT_NE(at, std::string::npos) << r.console;
  size_t end = r.console.rfind("Presetting memory");
  end = r.console.find('\n', end) + 1;
  // Comparing the block from the first message to the end of the last also proves ascending order
  // and no other output in between.
  EXPECT_EQ(r.console.substr(at, end - at), announced);
  // recorded memory kept its contents: the further modules are intact
  for (unsigned i = 3; i < 18; ++i)
    EXPECT_EQ(r.report["modules"][i]["md5"], r.report["modules"][i]["md5_as_stored"]) << i;
  EXPECT_EQ(r.report["mbi"]["entries"][0]["cmdline"], "orvane -serial_esc");
}

TEST(LoaderOptions, MemOptionWinsOverTheTree) {
  std::string img = boot::image({"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=1G@0x80000000"});
  boot::Result r = boot::qvsim(with_tree(img));
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  // One range only: the tree's memory is not added to the option's. 1G from 0x80000000 ends at
  // 0xbfffffff, inclusive.
  ASSERT_EQ(r.report["ram"].size(), 1u);
  EXPECT_EQ(num(r.report["ram"][0]["begin"]), 0x80000000u);
  EXPECT_EQ(num(r.report["ram"][0]["end"]), 0xbfffffffu);
  EXPECT_EQ(r.report["ram"][0]["name"], "ram");
  // the tree still reaches the root task
  EXPECT_EQ(r.report["mbi"]["mods_count"], 19);
  const json &md = r.report["kip"][0]["descriptors"];
  ASSERT_FALSE(md.empty());
  // The descriptor's first word is the start address with its lowest bit set, so it is one more
  // than the begin above.
  EXPECT_EQ(num(md[0][0]), 0x80000001u);
  EXPECT_EQ(num(md[0][1]), 0xbfffffffu);
}
