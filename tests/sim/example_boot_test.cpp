// The example image booted end to end on the simulated S32G: with the
// board's device tree through the direct entry, and under the firmware
// with RAM from "-mem=". Asserts on the report and the transcript; the
// tree boot's whole transcript is also compared with the reviewed golden copy.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/sim/boot_runner.h"

using boot::num;
using nlohmann::json;

namespace {

// Link addresses of the example system, which the tests hold the report against. Each of the two
// programs is entered 0x40 bytes past the start of its image: KernelInfoPage expects those images
// at 0x80800000 and 0x80a00000.
constexpr uint64_t kernel_entry = 0x80200000, vigil0_entry = 0x80800040, roottask_entry = 0x80a00040;
// Both pages lie in the kernel's data, 0x80210000-0x80211fff, so they move with the kernel.
constexpr uint64_t kip_address = 0x80210000, options_address = 0x80211000;

// Boots on the first call and keeps the result for the whole process, so the tests that share it
// must only read it. A failed boot is kept too and not tried again.
const boot::Result &tree_boot() {
  static boot::Result r = boot::qvsim({boot::image(), "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
  return r;
}

// No tree is handed over here: RAM comes from "-mem=", and the module list ends without a ".fdt"
// entry.
const boot::Result &firmware_boot() {
  static boot::Result r =
      boot::qvsim({boot::image({"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000"})});
  return r;
}

// Compares both raw words whole, so the type and flag bits in w0 count as much as the address: the
// right range with the wrong type is no match.
bool has_descriptor(const json &kip, uint64_t w0, uint64_t w1) {
  for (const json &d : kip["descriptors"])
    if (num(d[0]) == w0 && num(d[1]) == w1) return true;
  return false;
}

// Takes out the two things in which the console may differ from the golden file: the carriage
// returns and the text of the build line. A bare newline passes through unchanged, so the golden
// comparison cannot notice a lost carriage return; ConsoleLinesEndInCarriageReturnNewline does.
std::string normalised(std::string t) {
  t = std::regex_replace(t, std::regex("\r\n"), "\n");
  return std::regex_replace(t, std::regex("\n  Build: [^\n]*\n"), "\n  Build: <build>\n");
}

} // namespace

TEST(ExampleBoot, WithTreeEntersTheKernel) {
  const boot::Result &r = tree_boot();
  // Must stop the test, not just record a failure: the report is null if qvsim wrote none, and
  // reading a key of a const null value throws.
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_EQ(r.report["end"], "kernel");
  EXPECT_EQ(num(r.report["entry"]), kernel_entry);
  EXPECT_NE(r.console.find("  Starting kernel orvane at 80200000\r\n"), std::string::npos) << r.console;
  // RAM from the tree's memory node
  ASSERT_EQ(r.report["ram"].size(), 1u);
  EXPECT_EQ(num(r.report["ram"][0]["begin"]), 0x80000000u);
  // Ends in this list are inclusive: 2 GiB from 0x80000000 end at 0xffffffff.
  EXPECT_EQ(num(r.report["ram"][0]["end"]), 0xffffffffu);
}

TEST(ExampleBoot, ModuleInformationBlock) {
  struct Case { const boot::Result &(*boot)(); unsigned count; };
  // The image brings 18 modules; the handed-over tree adds a nineteenth entry.
  for (const Case &c : {Case{tree_boot, 19}, Case{firmware_boot, 18}}) {
    const boot::Result &r = c.boot();
    ASSERT_EQ(r.status, 0) << r.errors << r.console;
    const json &m = r.report["mbi"];
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["mods_count"], c.count);
    EXPECT_EQ(num(m["mods"]), num(m["address"]) + 0x30);
    const json &e = m["entries"];
    ASSERT_EQ(e.size(), c.count);
    // The order matters: entries 0 to 2 are the loaded programs with kinds 1 to 3, and plain
    // modules of kind 0 follow, which is why the loops below start at 3.
    EXPECT_EQ(e[0]["kind"], 1);
    EXPECT_EQ(e[0]["cmdline"], "orvane -serial_esc");
    EXPECT_EQ(e[1]["kind"], 2);
    EXPECT_EQ(e[2]["kind"], 3);
    EXPECT_EQ(e[2]["cmdline"], "rootsvc rom/runner");
    EXPECT_EQ(e[3]["cmdline"], "rom/runner");
    EXPECT_EQ(e[17]["cmdline"], "rom/libqvrt.so");
    for (unsigned i = 3; i < 18; ++i) EXPECT_EQ(e[i]["kind"], 0) << i;
    if (c.count == 19) {
      EXPECT_EQ(e[18]["cmdline"], ".fdt");
      EXPECT_EQ(e[18]["kind"], 0);
      // The tree is not moved: its entry starts at boot::dtb_addr.
      EXPECT_EQ(num(e[18]["start"]), 0x8f000000u);
      EXPECT_GT(num(e[18]["end"]), 0x8f000000u);
    }
    // every further module lies where its entry says, intact, behind the
    // module address
    const json &mods = r.report["modules"];
    // The report lists only the image's own modules here, so the number is 18 in both boots, and
    // index i names the same module as e[i].
    ASSERT_EQ(mods.size(), 18u);
    for (unsigned i = 3; i < 18; ++i) {
      const json &mod = mods[i];
      EXPECT_EQ(mod["md5"], mod["md5_as_stored"]) << mod["name"];
      // 0x80200000 plus the "-modaddr" value 0x01100000 is 0x81300000.
      EXPECT_GE(num(mod["start"]), 0x81300000u) << mod["name"];
      EXPECT_EQ(num(mod["start"]) % 4096, 0u) << mod["name"];
      EXPECT_EQ(mod["start"], e[i]["start"]);
      EXPECT_EQ(mod["end"], e[i]["end"]);
    }
  }
}

TEST(ExampleBoot, KernelInfoPage) {
  const boot::Result &r = tree_boot();
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.report["kip"].size(), 1u);
  const json &k = r.report["kip"][0];
  EXPECT_EQ(num(k["address"]), kip_address);
  EXPECT_EQ(k["node"], 0);
  EXPECT_EQ(num(k["vigil0_entry"]), vigil0_entry);
  EXPECT_EQ(num(k["roottask_entry"]), roottask_entry);
  EXPECT_EQ(k["mbi"], r.report["mbi"]["address"]);
  EXPECT_EQ(k["platform_name"], "s32g");
  EXPECT_EQ(num(k["cpu_id"]["MIDR_EL1"]), 0x410fd034u);
  // The first word is the begin address with the type in bits 0-3, the subtype in bits 4-7 and the
  // flag 0x100; the second is the last byte. The root task's first word is thus 0x80a00000 + 0x17e
  // = 0x80a0017e.
  const struct { const char *what; uint64_t w0, w1; } expected[] = {
      {"RAM", 0x80000000 | 1, 0xffffffff},
      {"kernel text", 0x80200000 | 2, 0x80203fff},
      {"kernel data", 0x80210000 | 2, 0x80211fff},
      {"root pager, flag set", 0x80800000 | 0x100 | 3, 0x808053ff},
      {"root task, Root/7, flag set", 0x80a00000 | 0x100 | 0x70 | 0xe, 0x80a02bff},
  };
  for (auto &d : expected) EXPECT_TRUE(has_descriptor(k, d.w0, d.w1)) << d.what << "\n" << k["descriptors"].dump();
  // the module information block's page as Root/7
  uint64_t mbi = num(r.report["mbi"]["address"]);
  // The block's address is known only from the report, so its descriptor is looked up by begin
  // address. The mask 0xff keeps subtype and type (0x7e) and leaves the flag 0x100 open.
  bool found = false;
  for (const json &d : k["descriptors"])
    found |= (num(d[0]) & ~0x3ffull) == mbi && (num(d[0]) & 0xff) == 0x7e;
  EXPECT_TRUE(found) << k["descriptors"].dump();
  // nothing of the loader's own image is described
  for (const json &d : k["descriptors"])
    EXPECT_FALSE((num(d[0]) & ~0x3ffull) <= 0x90000000 && num(d[1]) >= 0x90000000 && (num(d[0]) & 0xf) != 1)
        << d.dump();
}

TEST(ExampleBoot, KernelOptionsRecord) {
  const boot::Result &r = tree_boot();
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.report["kernel_options"].size(), 1u);
  const json &o = r.report["kernel_options"][0];
  EXPECT_EQ(num(o["address"]), options_address);
  EXPECT_EQ(num(o["flags"]), 0x700002u);   // " -serial_esc" and the UART bits
  EXPECT_EQ(o["kmemsize"], 0);
  EXPECT_EQ(o["qmon_cmd"], "");
  EXPECT_EQ(num(o["cpu_release_address"]), 0x80100ff8u);   // from the tree's spin table
  // The adjacent literals join into one string, so the whole record is compared at once.
  EXPECT_EQ(o["uart"], "0000000000000000" "80106e01" "00c20100" "7200" "00" "02" "00801c4000000000");
}

TEST(ExampleBoot, FinalDumpWithoutTheLoader) {
  const boot::Result &r = tree_boot();
  ASSERT_EQ(r.status, 0) << r.errors;
  for (const json &g : r.report["regions"]) EXPECT_NE(g["raw_name"], ".bootstrap") << g.dump();
  // The list may be printed more than once; only the last dump, the one before the kernel starts,
  // has to be free of the loader.
  size_t last = r.console.rfind("Regions of list 'regions'");
  ASSERT_NE(last, std::string::npos);
  // Searching from the dump onwards bounds the text checked below; without this match the length
  // passed to substr would be meaningless.
  size_t start = r.console.find("  Starting kernel", last);
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(r.console.substr(last, start - last).find(" bootstrap"), std::string::npos);
}

TEST(ExampleBoot, ConsoleLinesEndInCarriageReturnNewline) {
  const std::string &c = tree_boot().console;
  // An empty transcript would pass the loop without a single check.
  ASSERT_FALSE(c.empty());
  for (size_t i = c.find('\n'); i != std::string::npos; i = c.find('\n', i + 1))
    ASSERT_TRUE(i > 0 && c[i - 1] == '\r') << "bare newline at " << i;
}

TEST(ExampleBoot, GoldenTranscript) {
  // Binary mode, so that no newline is translated before the comparison.
  std::ifstream f(std::string(QV_GOLDEN_DIR) + "/example-s32g-dtb.txt", std::ios::binary);
  ASSERT_TRUE(f) << "golden transcript missing";
  std::stringstream s;
  s << f.rdbuf();
  // Apart from what normalised() removes, every byte counts: a changed loader message on this path
  // fails here until the golden file is changed with it.
  EXPECT_EQ(normalised(tree_boot().console), s.str());
}

TEST(ExampleBoot, PayloadBootsLikeTheImage) {
  // The same system as a bare payload, wrapped by qvsim in a minimal loader
  // image of its own.
  std::string img = boot::image();
  boot::Result r = boot::qvsim({"--payload", boot::payload_of(img), "--dtb", boot::board_dtb(), "--dtb-addr",
                                boot::dtb_addr});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  // The same entry, module count and root task entry as in the tree boot: the wrapper must not
  // shift the system.
  EXPECT_EQ(num(r.report["entry"]), 0x80200000u);
  EXPECT_EQ(r.report["mbi"]["mods_count"], 19);
  EXPECT_EQ(num(r.report["kip"][0]["roottask_entry"]), 0x80a00040u);
}

TEST(ExampleBoot, MovedKernelIsReportedAtItsPlace) {
  // A movable kernel with "reloc" goes to the lowest free 2 MiB boundary,
  // 0x200000 below its link address; its pages move with it.
  boot::Result r = boot::qvsim({boot::image({"--kernel-reloc"}), "--dtb", boot::board_dtb(), "--dtb-addr",
                                boot::dtb_addr});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_EQ(num(r.report["entry"]), 0x80000000u);
  EXPECT_NE(r.console.find("  Loading orvane (offset -0x200000)\r\n"), std::string::npos) << r.console;
  ASSERT_EQ(r.report["kip"].size(), 1u);
  // The pages move by the kernel's offset: 0x80210000 - 0x200000 = 0x80010000. The root task's
  // entry below stays at its link address.
  EXPECT_EQ(num(r.report["kip"][0]["address"]), 0x80010000u);
  EXPECT_EQ(num(r.report["kip"][0]["roottask_entry"]), roottask_entry);
  ASSERT_EQ(r.report["kernel_options"].size(), 1u);
  EXPECT_EQ(num(r.report["kernel_options"][0]["address"]), 0x80011000u);
  EXPECT_EQ(num(r.report["kernel_options"][0]["flags"]), 0x700002u);
}

// The example with its modules compressed: each one arrives as the file
// it was made from, at its entry's place, and the report gives both sizes.
TEST(ExampleBoot, CompressedModulesArriveAsTheirFiles) {
  // The uncompressed boot serves as the reference for sizes and checksums.
  const boot::Result &plain = tree_boot();
  const boot::Result r = boot::qvsim({boot::image_on_stub("", {}, true, {"--compress", "lz4"}), "--dtb",
                                      boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_NE(r.console.find("  decoding module 00 "), std::string::npos) << r.console;
  const json &mods = r.report["modules"], &before = plain.report["modules"];
  const json &e = r.report["mbi"]["entries"], &plain_e = plain.report["mbi"]["entries"];
  ASSERT_EQ(mods.size(), 18u);
  unsigned compressed = 0;
  for (unsigned i = 0; i < 18; ++i) {
    const json &mod = mods[i];
    SCOPED_TRACE(mod["name"].get<std::string>());
    // Only the sizes are compared, as the two boots may place a module at different addresses.
    EXPECT_EQ(num(e[i]["end"]) - num(e[i]["start"]), num(plain_e[i]["end"]) - num(plain_e[i]["start"]));
    // A module without this key was stored as it is and has no further fields to check.
    if (!mod.contains("compression")) continue;
    ++compressed;
    EXPECT_EQ(mod["compression"], "lz4");
    EXPECT_EQ(mod["decoded"], true);
    EXPECT_LT(mod["stored_size"].get<uint64_t>(), mod["decoded_size"].get<uint64_t>());
    // Module ends are exclusive, unlike the ends of RAM ranges: end minus start is the size
    // itself.
    EXPECT_EQ(num(mod["end"]) - num(mod["start"]), mod["decoded_size"].get<uint64_t>());
    EXPECT_EQ(mod["md5_matches"], true);
    if (i >= 3) {
      // In the uncompressed boot the stored bytes are the file itself, so their checksum is what
      // the decoded module must have.
      EXPECT_EQ(mod["md5"], before[i]["md5_as_stored"]);
      EXPECT_EQ(mod["start"], e[i]["start"]);
    }
  }
  // Keeps the test from passing when nothing was compressed and the loop skipped every module.
  EXPECT_GE(compressed, 3u);
}
