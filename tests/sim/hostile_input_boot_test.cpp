// qvsim on images it must survive: a damaged module count, texts that are
// not UTF-8, a kernel whose info page is found by the scan, panics whose
// reason has to reach scripts, the report on stdout, and a module changed
// after the build.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/boot_image.h"
#include "formats/le.h"
#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

using nlohmann::json;

namespace {

std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Offset of the module header in an image file.
size_t header_at(const std::vector<uint8_t> &b) {
  for (size_t i = 0; i + bimg::header_size <= b.size(); ++i)
    if (memcmp(&b[i], bimg::header_marker, bimg::marker_size) == 0) return i;
  return 0;
}

std::vector<std::string> with_tree(const std::string &img) {
  return {img, "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr};
}

using qvtest::contains;

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(QvsimHostileImages, DamagedModuleCountIsReportedAtOnce) {
  std::vector<uint8_t> b = slurp(boot::image());
  size_t h = header_at(b);
  ASSERT_NE(h, 0u);
  // Counts far past the records the image holds: the report must list only
  // what lies in the image and hash only bytes that exist.
  for (uint32_t count : {0xedu, 0xffffffffu}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> d = b;
    fmt::wr32(&d[h + bimg::hdr_off_count], count);
    std::string img = boot::scratch("count.efi");
    spit(img, d);
    boot::Result r = boot::qvsim(with_tree(img));
    ASSERT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.report["end"], "panic");
    EXPECT_TRUE(contains(r.console, "Damaged boot image")) << r.console;
    EXPECT_TRUE(contains(r.report["reason"].get<std::string>(), "Damaged boot image: module ")) << r.report["reason"];
    EXPECT_TRUE(contains(r.errors, "qvsim: panic: Damaged boot image: module ")) << r.errors;
    EXPECT_LE(r.report["modules"].size(), 4096u);
  }
}

TEST(QvsimHostileImages, TextsThatAreNotUtf8AreReplacedAndKeptInHex) {
  std::string dir = boot::example_copy();
  std::string img = boot::build(dir, {"--module", dir + "/modules/hello", "--name", "h\xff\xfeo", "--cmdline",
                                      "rom/h\xffo -x"},
                                "odd-names.efi");
  for (const std::vector<std::string> &args : {with_tree(img), std::vector<std::string>{img, "--platform", "s32g"}}) {
    boot::Result r = boot::qvsim(args);
    ASSERT_FALSE(r.report.is_null()) << r.errors;
    const json &mods = r.report["modules"];
    ASSERT_FALSE(mods.empty());
    const json &m = mods.back();
    EXPECT_EQ(m["name"], "h\xef\xbf\xbd\xef\xbf\xbdo");
    EXPECT_EQ(m["name_hex"], "68fffe6f");
    EXPECT_EQ(m["cmdline"], "rom/h\xef\xbf\xbdo -x");
    EXPECT_EQ(m["cmdline_hex"], "726f6d2f68ff6f202d78");
    EXPECT_FALSE(mods.front().contains("name_hex"));   // plain texts stay as they are
  }
  boot::Result ok = boot::qvsim(with_tree(img));
  EXPECT_EQ(ok.status, 0) << ok.errors;
  bool in_mbi = false;
  for (const json &e : ok.report["mbi"]["entries"])
    in_mbi = in_mbi || (e.contains("cmdline_hex") && e["cmdline_hex"] == "726f6d2f68ff6f202d78");
  EXPECT_TRUE(in_mbi) << ok.report["mbi"].dump();
}

TEST(QvsimHostileImages, OptionsRecordFoundThroughItsHeaderWhenTheInfoPageIsScannedFor) {
  std::string dir = boot::example_copy();
  // The kernel without its info-page program header (type 0x10 -> 0, which
  // the loader skips): the page is found by its magic.
  std::vector<uint8_t> k = slurp(dir + "/modules/orvane");
  uint64_t phoff = fmt::rd64(&k[0x20]);
  unsigned phentsize = fmt::rd16(&k[0x36]), phnum = fmt::rd16(&k[0x38]);
  bool patched = false;
  for (unsigned i = 0; i < phnum; ++i) {
    uint8_t *p = &k[phoff + i * phentsize];
    if (fmt::rd32(p) == 0x10) fmt::wr32(p, 0), patched = true;
  }
  ASSERT_TRUE(patched);
  spit(dir + "/modules/orvane", k);
  std::string img = boot::build(dir, {}, "scan.efi");
  boot::Result r = boot::qvsim(with_tree(img));
  ASSERT_EQ(r.status, 0) << r.errors << r.console;
  EXPECT_TRUE(contains(r.console, "  found kernel info page at ")) << r.console;
  EXPECT_TRUE(contains(r.console, "  found node 0 kernel options (via ELF) at ")) << r.console;
  ASSERT_EQ(r.report["kip"].size(), 1u);
  ASSERT_FALSE(r.report["kernel_options"].empty());
  const json &o = r.report["kernel_options"][0];
  EXPECT_EQ(o["magic_ok"], true);
  EXPECT_TRUE(contains(r.console, "kernel options (via ELF) at 0x" + o["address"].get<std::string>().substr(2)))
      << o.dump();
  EXPECT_EQ(boot::num(o["flags"]) & 0x700000u, 0x700000u) << o.dump();
}

// A boot that stops on the restart path reports what the loader said, in
// the report and on stderr, whether qvsim runs the board's binary or the
// twin: the panic message, the failed assertion, the placement's "fatal:"
// line with its details (not the region lists printed after it).
TEST(QvsimHostileImages, PanicReasonIsWhatTheLoaderSaid) {
  struct stat st;
  if (stat(QV_STUB_S32G, &st) != 0) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  struct Case {
    const char *what;
    std::vector<std::string> example;
    bool tree;
    std::vector<std::string> extra;
    const char *begins, *ends;   // the reason, exactly, where both are given
  };
  const Case cases[] = {
      {"panic", {}, true, {"--el", "1"}, "Kernel requires EL2 (virtualization) but running in EL1.", ""},
      {"assertion", {"--extra-modules", "110"}, true, {}, "", ": Assertion `mbi->mods_count <= 128' failed."},
      // under the firmware, with RAM that ends at the module address
      {"placement", {"--loader-cmdline", "bootstrap -mem=19M@0x80000000"}, false, {},
       "fatal: could not find free RAM region for modules need 50000 bytes above 81300000", ""},
  };
  for (const Case &c : cases) {
    const std::string img = boot::image_on_stub(QV_STUB_S32G, c.example, true,
                                                c.tree ? boot::direct_entry_build : std::vector<std::string>{});
    for (const char *engine : {"exec", "host"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + engine);
      std::vector<std::string> args = c.tree ? with_tree(img) : std::vector<std::string>{img};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      args.insert(args.end(), {"--engine", engine});
      boot::Result r = boot::qvsim(args);
      ASSERT_FALSE(r.report.is_null()) << r.errors;
      EXPECT_EQ(r.status, 1) << r.errors;
      EXPECT_EQ(r.report["end"], "panic");
      const std::string reason = r.report["reason"].get<std::string>();
      if (*c.begins && !*c.ends)
        EXPECT_EQ(reason, c.begins);
      else
        EXPECT_TRUE(ends_with(reason, c.ends)) << reason;
      EXPECT_TRUE(contains(r.errors, "qvsim: panic: " + reason + "\n")) << r.errors;
    }
  }
}

TEST(QvsimHostileImages, ReportOnStdoutKeepsTheConsoleOff) {
  std::string img = boot::image();
  boot::Plain_run r = boot::qvsim_plain({img, "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr,
                                         "--report", "-", "--timeout", "60"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);   // throws if anything else is on stdout
  EXPECT_EQ(j["end"], "kernel");
  EXPECT_TRUE(contains(r.err, "  Starting kernel ")) << r.err;   // the console went to stderr
}

// A module changed after the build: the loader does not check checksums,
// so the boot decides the exit status, but the report carries the recorded
// MD5 beside the bytes' own, a warning says which module, and --strict
// makes the mismatch fail the run.
// Texts from the image in qvsim's own messages reach the terminal escaped:
// a recorded MD5 text holding a terminal control sequence (and an image
// platform that holds one) shows as \xNN, never as the raw bytes.
TEST(QvsimHostileImages, ImageTextsInMessagesAreEscaped) {
  const std::string img = boot::image();
  const json inspect = boot::qvimage_json({"inspect", img, "--json"});
  ASSERT_FALSE(inspect.is_null());
  const json &m = inspect["modules"][3];
  const std::string recorded = m["md5"].get<std::string>();
  std::vector<uint8_t> b = slurp(img);
  const auto at = std::search(b.begin(), b.end(), recorded.begin(), recorded.end());
  ASSERT_NE(at, b.end());
  std::copy_n("\x1b[2J", 4, at);
  const std::string changed = boot::scratch("escape.efi");
  spit(changed, b);
  boot::Result r = boot::qvsim(with_tree(changed));
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_TRUE(contains(r.errors, "its recorded MD5 \\x1b[2J" + recorded.substr(4) + " does not match")) << r.errors;
  EXPECT_FALSE(contains(r.errors, "\x1b")) << r.errors;
  // The platform's name, through the front end.
  const std::string pt = "qvi:PT";
  auto name = std::search(b.begin(), b.end(), pt.begin(), pt.end());
  ASSERT_NE(name, b.end());
  name[pt.size()] = 0x1b;   // the first byte of the value ("s32g")
  spit(changed, b);
  boot::Plain_run p = boot::qvsim_plain({changed});
  EXPECT_EQ(p.status, 3) << p.err;
  EXPECT_TRUE(contains(p.err, "no simulated machine for platform '\\x1b32g'")) << p.err;
  EXPECT_FALSE(contains(p.err, "\x1b")) << p.err;
}

TEST(QvsimHostileImages, ModuleChangedAfterTheBuildIsReportedAsSuch) {
  const std::string img = boot::image();
  const json inspect = boot::qvimage_json({"inspect", img, "--json"});
  ASSERT_FALSE(inspect.is_null());
  const json *hello = nullptr;
  for (const json &m : inspect["modules"])
    if (m["name"] == "hello") hello = &m;
  ASSERT_NE(hello, nullptr) << inspect.dump();
  const unsigned index = (*hello)["index"].get<unsigned>();
  const std::string recorded = (*hello)["md5"].get<std::string>();
  std::vector<uint8_t> b = slurp(img);
  b[boot::num((*hello)["data_offset"]) + 7] ^= 0x01;
  const std::string changed = boot::scratch("changed.efi");
  spit(changed, b);

  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "without --strict");
    std::vector<std::string> args = with_tree(changed);
    if (strict) args.push_back("--strict");
    boot::Result r = boot::qvsim(args);
    EXPECT_EQ(r.status, strict ? 7 : 0) << r.errors;
    ASSERT_FALSE(r.report.is_null()) << r.errors;
    EXPECT_EQ(r.report["end"], "kernel");
    const json &m = r.report["modules"][index];
    EXPECT_EQ(m["name"], "hello");
    EXPECT_EQ(m["md5_recorded"], recorded);
    EXPECT_NE(m["md5_as_stored"], recorded);
    EXPECT_EQ(m["md5_matches"], false);
    for (const json &other : r.report["modules"]) {
      if (other["index"] != index) {
        EXPECT_EQ(other["md5_matches"], true) << other.dump();
      }
    }
    EXPECT_TRUE(contains(r.errors, "qvsim: warning: module " + std::to_string(index) + " 'hello': its recorded MD5 " +
                                       recorded + " does not match its bytes (" +
                                       m["md5_as_stored"].get<std::string>() + ")\n"))
        << r.errors;
    EXPECT_EQ(contains(r.errors, "qvsim: --strict: 1 module checksum does not match\n"), strict) << r.errors;
  }
  std::vector<std::string> strict = with_tree(img);
  strict.push_back("--strict");
  boot::Result intact = boot::qvsim(strict);
  EXPECT_EQ(intact.status, 0) << intact.errors;
  EXPECT_FALSE(contains(intact.errors, "warning")) << intact.errors;
}
