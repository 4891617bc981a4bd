// qvimage with compressed modules: build --compress and the manifest's
// compress and lz4_frame, what inspect and verify say of frames, extract's
// decoded and raw files with a manifest that rebuilds the same image, the
// PCRs of the decoded bytes, and the refusals with their exit codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/boot_image.h"
#include "formats/boot_image_parse.h"
#include "formats/lz4_codec.h"
#include "formats/md5.h"
#include "tests/support/elf_writer.h"
#include "tests/support/pe_stub.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qvtest::read_bytes;
using qvtest::sh_quote;
using qvtest::write_bytes;

// Bytes that compress: a slowly changing ramp.
Bytes pattern(size_t n, uint8_t seed) {
  // Each value fills 64 bytes and the 8-bit sum wraps after 256 values, so the ramp repeats every
  // 16384 bytes. With seed 1, bytes 0 to 63 are 1 and bytes 64 to 127 are 2. These long runs are
  // what makes the LZ4 frames smaller than the files.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + (i >> 6));
  return b;
}

std::string slurp(const std::string &path) {
  const Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// Hex in the form the tool's messages use, without leading zeros. The longest result is "0x", 16
// digits and the terminator, 19 bytes, so 24 are enough.
std::string hx(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// googletest makes a new fixture object and runs SetUp for every test, so a test may overwrite its
// input files without disturbing the others. The helpers put together command lines for the tool
// and run it on files in dir.
class Compress : public ::testing::Test {
protected:
  qvtest::Temp_dir dir;
  std::string tool = qvtest::tool_path("qvimage");
  // A shell assignment put before each command. With the time pinned, two builds of the same input
  // can be compared byte for byte, which the rebuild test depends on.
  std::string env = "SOURCE_DATE_EPOCH=1724518238 ";
  std::string who = " --build-host h --build-name N --build-user u";

  void SetUp() override {
    write_bytes(dir.file("stub.efi"), qvtest::make_pe_stub().bytes);
    qvtest::Stub_options none;
    none.decodes = "";
    write_bytes(dir.file("old-stub.efi"), qvtest::make_pe_stub(none).bytes);
    // 0x9345 is also the size of the whole file: the inspect text is expected to say 37701 bytes,
    // and the decoded MD5 is taken over exactly that many. Change the number here and those
    // expectations must follow.
    write_bytes(dir.file("orvane"), elfw::kernel_file(0x80400000, 0x9345, pattern(0x9345, 1)));
    write_bytes(dir.file("vigil0"), elfw::program_file(0x80600000, 0x5290, pattern(0x5290, 2)));
    write_bytes(dir.file("root"), elfw::program_file(0x80800000, 4096, pattern(4096, 3)));
    // Five bytes cost more as a frame: 15 of frame header with the content size, 4 of block size,
    // the 5 bytes unpacked, 4 of end mark and 4 of content checksum make 32.
    write_bytes(dir.file("noise"), Bytes{0x13, 0x57, 0x9b, 0xdf, 0x02});   // does not shrink
  }

  // The arguments reach a shell as they are, so file names have to be quoted by the caller, which
  // f() does.
  qvtest::Run_result qv(const std::string &args) { return qvtest::run_command(env + tool + " " + args); }
  std::string f(const std::string &n) { return sh_quote(dir.file(n)); }

  // The order here is the module index the tests use: 0 orvane, 1 vigil0, 2 root, 3 noise. The
  // last is named rom/noise, unlike its file, so that messages and extraction can be seen to tell
  // name from file.
  std::string modules() {
    return "--kernel " + f("orvane") + " --cmdline 'orvane -serial_esc' --pager " + f("vigil0") +
        " --roottask " + f("root") + " --module " + f("noise") + " --name rom/noise";
  }
  // The extra options come after the modules, yet --compress given there still applies to the
  // modules before it.
  qvtest::Run_result build(const std::string &out, const std::string &extra = "",
                           const std::string &stub = "stub.efi") {
    return qv("build --stub " + f(stub) + " -o " + f(out) + who + " " + modules() + " " + extra);
  }
  nlohmann::json inspect(const std::string &img) {
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and need a
    // void function. If the output is not JSON, parse throws and the test fails there.
    auto r = qv("inspect --json " + f(img));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
};

TEST_F(Compress, ModulesThatShrinkAreStoredAsFramesTheOthersAsTheyAre) {
  ASSERT_EQ(build("plain.efi").exit_code, 0);
  auto b = build("lz4.efi", "--compress lz4");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_NE(
      b.err.find("--module " + dir.file("noise") +
                 " ('rom/noise'): does not shrink as an LZ4 frame (5 bytes, 32 as a frame): stored as it is"),
      std::string::npos)
      << b.err;
  EXPECT_LT(fs::file_size(dir.file("lz4.efi")), fs::file_size(dir.file("plain.efi")));

  const nlohmann::json js = inspect("lz4.efi");
  const char *files[] = {"orvane", "vigil0", "root", "noise"};
  const Bytes image = read_bytes(dir.file("lz4.efi"));
  // The parsed module's data is an offset into image, not a pointer, so the image is kept beside
  // it to reach the stored bytes.
  const bimg::Parsed_image parsed = bimg::parse_image(image);
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    const nlohmann::json &m = js["modules"][i];
    const Bytes file = read_bytes(dir.file(files[i]));
    // The first three are ramps and shrink; noise, at index 3, does not.
    const bool compressed = i < 3;
    EXPECT_EQ(m["compression"], compressed ? "lz4" : "none");
    EXPECT_EQ(m["uncompressed_size"], file.size());
    EXPECT_EQ(m["md5_ok"], true);
    EXPECT_EQ(m["md5_compressed_ok"], true);
    const bimg::Parsed_module &p = parsed.modules[i];
    // Taken over the bytes as they lie in the image. The record's md5 therefore covers the frame
    // of a compressed module, not the file it decodes to.
    const std::string stored_md5 = bimg::md5_hex(image.data() + p.data, p.size);
    EXPECT_EQ(m["md5"], stored_md5);
    if (!compressed) {
      EXPECT_EQ(m["size"], file.size());
      // A module stored as it is carries the MD5 of no bytes as its compressed text, and has no
      // frame_ok key at all, rather than a false one.
      EXPECT_EQ(m["md5_compressed"], bimg::md5_hex_empty());
      EXPECT_FALSE(m.contains("frame_ok"));
      continue;
    }
    // The frame as the compression of the file; both texts its MD5; the
    // decoded MD5 the file's.
    const Bytes frame = bimg::lz4_compress(file.data(), file.size(), bimg::lz4_level_default);
    // Plain "lz4" has to mean the default level: the frame made here at that level must match the
    // stored one in size and in every byte.
    EXPECT_EQ(m["size"], frame.size());
    EXPECT_EQ(Bytes(image.begin() + long(p.data), image.begin() + long(p.data + p.size)), frame);
    EXPECT_EQ(m["md5_compressed"], stored_md5);
    EXPECT_EQ(m["frame_ok"], true);
    EXPECT_EQ(m["md5_decoded"], bimg::md5_hex(file.data(), file.size()));
    // Stored size over decoded size, so a module that shrank has a ratio below 1.
    EXPECT_DOUBLE_EQ(m["ratio"].get<double>(), double(frame.size()) / double(file.size()));
    // Full equality, so a stray bit beside the kind and the compression fails too.
    EXPECT_EQ(p.flags, p.kind | bimg::compression_flags(bimg::Compression_lz4));
  }
  auto v = qv("verify " + f("lz4.efi"));
  EXPECT_EQ(v.exit_code, 0) << v.err;

  auto text = qv("inspect " + f("lz4.efi"));
  const std::string line = "      stored     as an LZ4 frame of " + std::to_string(parsed.modules[0].size) +
      " bytes, decodes to 37701 (0x9345): ratio ";
  EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  EXPECT_NE(
      text.out.find("      md5 (decoded) " + bimg::md5_hex(read_bytes(dir.file("orvane")).data(), 0x9345)),
      std::string::npos)
      << text.out;
}

TEST_F(Compress, LevelsAndTheManifestsOwnSettings) {
  // The unnamed stream is closed at the end of the statement, so the manifest is on disk before
  // the tool runs. The three modules cover a level of their own, a refusal of compression, and no
  // setting.
  std::ofstream(dir.file("m.toml"))
      << "[[module]]\nkind = \"kernel\"\nfile = \"orvane\"\ncompress = \"lz4:1\"\n"
      << "[[module]]\nkind = \"root-pager\"\nfile = \"vigil0\"\ncompress = \"none\"\n"
      << "[[module]]\nkind = \"root-task\"\nfile = \"root\"\n";
  auto b = qv("build --manifest " + f("m.toml") + " --stub " + f("stub.efi") + " -o " + f("m.efi") + who +
              " --compress lz4:12");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const nlohmann::json js = inspect("m.efi");
  const Bytes k = read_bytes(dir.file("orvane")), r = read_bytes(dir.file("root"));
  // The module's own setting wins over the command line: level 1 for the kernel and none for the
  // pager. Only the root task, which says nothing, takes lz4:12.
  EXPECT_EQ(js["modules"][0]["size"], bimg::lz4_compress(k.data(), k.size(), 1).size());
  EXPECT_EQ(js["modules"][1]["compression"], "none");
  EXPECT_EQ(js["modules"][2]["size"], bimg::lz4_compress(r.data(), r.size(), 12).size());

  struct Bad {
    const char *what, *args;
    int code;
    const char *message;
  };
  // 0 and 13 lie just outside the range 1 to 12. Messages are matched as substrings, so the later
  // rows give just the beginning. A bad command line exits with 2, where the bad manifest below
  // exits with 3.
  const Bad bad[] = {
      {"level 13", "--compress lz4:13", 2, "--compress: 'lz4:13' is not lz4, lz4:LEVEL (LEVEL 1-12) or none"},
      {"level 0", "--compress lz4:0", 2, "--compress: 'lz4:0' is not lz4, lz4:LEVEL"},
      {"another form", "--compress zstd", 2, "--compress: 'zstd' is not lz4"},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.what);
    auto r2 = build("bad.efi", c.args);
    EXPECT_EQ(r2.exit_code, c.code) << r2.err;
    EXPECT_NE(r2.err.find(c.message), std::string::npos) << r2.err;
    EXPECT_FALSE(fs::exists(dir.file("bad.efi")));
  }
  std::ofstream(dir.file("bad.toml"))
      << "[[module]]\nkind = \"kernel\"\nfile = \"orvane\"\ncompress = \"lz4:x\"\n";
  // The line in the message counts from 1 and the module from 0: compress stands on the fourth
  // line of the first module.
  auto m = qv("build --manifest " + f("bad.toml") + " --stub " + f("stub.efi") + " -o " + f("bad.efi"));
  EXPECT_EQ(m.exit_code, 3);
  EXPECT_NE(m.err.find("bad.toml:4: 'compress' of module 0: 'lz4:x' is not lz4"), std::string::npos) << m.err;
}

TEST_F(Compress, AStubThatDecodesNoFramesIsRefused) {
  auto b = build("old.efi", "--compress lz4", "old-stub.efi");
  EXPECT_EQ(b.exit_code, 3);
  EXPECT_NE(b.err.find("the stub '" + dir.file("old-stub.efi") +
                       "' decodes no LZ4 frames (its identity names no \"<< qvboot stub decodes >> lz4\")"),
            std::string::npos)
      << b.err;
  // The refusal must leave no output behind; the next build then uses the same name.
  EXPECT_FALSE(fs::exists(dir.file("old.efi")));
  // Without compression the old stub is as good as ever.
  EXPECT_EQ(build("old.efi", "", "old-stub.efi").exit_code, 0);
  // A bare payload names no stub.
  auto p = qv("build --payload-only -o " + f("p.bin") + who + " " + modules() + " --compress lz4");
  EXPECT_EQ(p.exit_code, 0) << p.err;
}

TEST_F(Compress, AProgramWhoseHeadersLieBeyondTheDecodedHeadIsStoredAsItIs) {
  Bytes k = read_bytes(dir.file("orvane"));
  // The program header table again behind the file's bytes, and the ELF
  // header pointing there (beyond 4096).
  const uint64_t phoff = k[32] | k[33] << 8, phnum = k[56];
  const Bytes table(k.begin() + long(phoff), k.begin() + long(phoff + phnum * 56));
  // The table goes where the file ended, at 37701, well past 4096. The loop writes that offset as
  // eight little-endian bytes: 0x9345 becomes 45 93 and six zeros.
  const uint64_t at = k.size();
  k.insert(k.end(), table.begin(), table.end());
  for (int i = 0; i < 8; ++i) k[32 + i] = uint8_t(at >> (8 * i));
  write_bytes(dir.file("orvane"), k);
  auto b = build("far.efi", "--compress lz4");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  // The address named is the end of the table, not its start: with a single entry it would be
  // 0x9345 + 56 = 0x937d.
  EXPECT_NE(b.err.find(
                "('orvane'): program headers end at " + hx(at + table.size()) +
                ", beyond the first 4096 bytes the loader decodes of a compressed program before placing it: "
                "stored as it is"),
            std::string::npos)
      << b.err;
  EXPECT_EQ(inspect("far.efi")["modules"][0]["compression"], "none");
}

TEST_F(Compress, ADamagedFrameIsNamedByVerifyAndStopsExtractAndPcrs) {
  ASSERT_EQ(build("lz4.efi", "--compress lz4").exit_code, 0);
  Bytes image = read_bytes(dir.file("lz4.efi"));
  // A copy, since the parsed image it comes from is gone after this statement. Its offsets stay
  // valid because the changes below keep the image's length.
  const bimg::Parsed_module m = bimg::parse_image(image).modules[1];
  // A byte of the content checksum (and the record's MD5 texts, which
  // verify would name first, set to the changed frame's).
  image[m.data + m.size - 1] ^= 0x01;
  const std::string md5 = bimg::md5_hex(image.data() + m.data, m.size);
  // Parsed again after the change: the record still holds the old texts, which are the strings to
  // search for.
  const bimg::Parsed_image before = bimg::parse_image(image);
  // Both old texts are the same string. The first pass replaces the first occurrence, so the
  // second pass finds the next one. Old and new have the same length, so nothing shifts.
  for (const std::string &old : {before.modules[1].md5, before.modules[1].md5_compressed}) {
    auto p = std::search(image.begin(), image.end(), old.begin(), old.end());
    ASSERT_NE(p, image.end());
    std::copy(md5.begin(), md5.end(), p);
  }
  write_bytes(dir.file("bad.efi"), image);

  auto v = qv("verify " + f("bad.efi"));
  EXPECT_EQ(v.exit_code, 5);
  EXPECT_NE(v.err.find("qvimage: module 1 'vigil0': damaged LZ4 frame at offset "), std::string::npos)
      << v.err;
  auto vj = qv("verify --json " + f("bad.efi"));
  // The JSON is written in full although the exit code reports failure. With md5_ok true and
  // frame_ok false, it is decoding that found the damage; module 0 keeps its own good result.
  EXPECT_EQ(vj.exit_code, 5);
  const nlohmann::json j = nlohmann::json::parse(vj.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["modules"][1]["frame_ok"], false);
  EXPECT_EQ(j["modules"][1]["md5_ok"], true);
  EXPECT_EQ(j["modules"][0]["frame_ok"], true);

  auto i = qv("inspect " + f("bad.efi"));
  // inspect describes the image and exits with 0 even when it reports damage; a script that needs
  // a verdict has to use verify.
  EXPECT_EQ(i.exit_code, 0);
  EXPECT_NE(i.out.find("frame DAMAGED: damaged LZ4 frame at offset "), std::string::npos) << i.out;

  auto x = qv("extract " + f("bad.efi") + " -o " + f("x"));
  EXPECT_EQ(x.exit_code, 4);
  EXPECT_NE(x.err.find("module 1 'vigil0': damaged LZ4 frame at offset "), std::string::npos) << x.err;
  // Module 0 is intact and comes before the damaged one, yet not even the directory may be left
  // behind.
  EXPECT_FALSE(fs::exists(dir.file("x")));
  // The frame as it is can still be had.
  EXPECT_EQ(qv("extract --raw " + f("bad.efi") + " -o " + f("raw")).exit_code, 0);

  // PCRs are computed over decoded bytes, so a frame that does not decode leaves nothing to
  // measure.
  auto p = qv("pcrs " + f("bad.efi"));
  EXPECT_EQ(p.exit_code, 4);
  EXPECT_NE(p.err.find("module 1: damaged LZ4 frame at offset "), std::string::npos) << p.err;
}

TEST_F(Compress, ExtractWritesDecodedFilesOrFramesAndEitherManifestRebuildsTheImage) {
  // A level given explicitly, so that the extracted manifest has to carry it: the rebuild passes
  // neither --compress nor the build host, name and user.
  ASSERT_EQ(build("lz4.efi", "--compress lz4:5").exit_code, 0);
  const Bytes image = read_bytes(dir.file("lz4.efi"));
  const bimg::Parsed_image parsed = bimg::parse_image(image);
  const char *files[] = {"orvane", "vigil0", "root", "noise"};
  const char *names[] = {"orvane", "vigil0", "root", "rom/noise"};

  auto x = qv("extract " + f("lz4.efi") + " -o " + f("x"));
  ASSERT_EQ(x.exit_code, 0) << x.err;
  // Files are written under the last part of the module's name, so rom/noise becomes x/noise.
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(read_bytes(dir.file(std::string("x/") + fs::path(names[i]).filename().string())),
              read_bytes(dir.file(files[i])))
        << files[i];
  const std::string manifest = slurp(dir.file("x/manifest.toml"));
  EXPECT_NE(manifest.find("name = \"orvane\"\ncmdline = \"orvane -serial_esc\"\ncompress = \"lz4:5\"\n"),
            std::string::npos)
      << manifest;
  auto again =
      qv("build --manifest " + f("x/manifest.toml") + " --stub " + f("stub.efi") + " -o " + f("again.efi"));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_bytes(dir.file("again.efi")), image);

  auto r = qv("extract --raw " + f("lz4.efi") + " -o " + f("raw"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (unsigned i = 0; i < 4; ++i) {
    const bimg::Parsed_module &m = parsed.modules[i];
    EXPECT_EQ(read_bytes(dir.file(std::string("raw/") + fs::path(names[i]).filename().string())),
              Bytes(image.begin() + long(m.data), image.begin() + long(m.data + m.size)))
        << files[i];
  }
  const std::string raw_manifest = slurp(dir.file("raw/manifest.toml"));
  // lz4_frame stands where compress would: the file is already a frame and goes into the image as
  // it is, not compressed a second time.
  EXPECT_NE(raw_manifest.find("cmdline = \"orvane -serial_esc\"\nlz4_frame = true\n"), std::string::npos)
      << raw_manifest;
  auto from_frames = qv("build --manifest " + f("raw/manifest.toml") + " --stub " + f("stub.efi") + " -o " +
                        f("frames.efi"));
  ASSERT_EQ(from_frames.exit_code, 0) << from_frames.err;
  EXPECT_EQ(read_bytes(dir.file("frames.efi")), image);

  // A frame that is damaged is refused as build input.
  Bytes frame = read_bytes(dir.file("raw/vigil0"));
  // One bit in the last byte of the checksum. The message gives the offset where the four checksum
  // bytes start, hence size - 4, not the byte that changed.
  frame.back() ^= 1;
  write_bytes(dir.file("raw/vigil0"), frame);
  auto bad =
      qv("build --manifest " + f("raw/manifest.toml") + " --stub " + f("stub.efi") + " -o " + f("no.efi"));
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_NE(bad.err.find("('vigil0'): the LZ4 frame '" + dir.file("raw/vigil0") + "' is damaged at offset " +
                         hx(frame.size() - 4) + ": content checksum does not match"),
            std::string::npos)
      << bad.err;
}

TEST_F(Compress, ThePcrsAreThoseOfTheDecodedModules) {
  ASSERT_EQ(build("plain.efi").exit_code, 0);
  ASSERT_EQ(build("lz4.efi", "--compress lz4").exit_code, 0);
  // The two images differ in how the modules are stored, and the plain one serves as reference.
  // Comparing the events as well as the final values shows that each step of the log agrees, in
  // both banks.
  auto p = qv("pcrs --json --bank sha256,sha1 " + f("plain.efi")),
       c = qv("pcrs --json --bank sha256,sha1 " + f("lz4.efi"));
  ASSERT_EQ(p.exit_code, 0) << p.err;
  ASSERT_EQ(c.exit_code, 0) << c.err;
  const nlohmann::json pj = nlohmann::json::parse(p.out), cj = nlohmann::json::parse(c.out);
  EXPECT_EQ(pj["pcrs"], cj["pcrs"]);
  EXPECT_EQ(pj["events"], cj["events"]);
}

}   // namespace
