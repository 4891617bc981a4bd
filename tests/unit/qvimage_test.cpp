// qvimage as its users run it: build -> inspect -> extract round trips,
// verify, and every kind of bad input with its exit code and message.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/boot_image.h"
#include "formats/boot_image_parse.h"
#include "formats/md5.h"
#include "formats/pe_image.h"
#include "formats/pe_signature.h"
#include "tests/support/elf_writer.h"
#include "tests/support/pe_stub.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using qvtest::sh_quote;
using Bytes = std::vector<uint8_t>;

using qvtest::read_bytes;
using qvtest::write_bytes;

// Each byte depends on its index and the seed: pattern(4, 1) gives 1, 8, 15, 22. Without the i >>
// 8 term the bytes would repeat every 256, and data taken from a wrong 4 KiB page would compare
// equal. With it, byte 4096 is seed + 16 and not seed.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// Built from the byte range, so a NUL in the data does not end the text.
std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Lower-case hex without padding, hx(17) giving "0x11": the form in which qvimage's messages write
// offsets.
std::string hx(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

class Qvimage : public ::testing::Test {
protected:
  // Holds the inputs and the outputs of one test. Names passed to dir.file() and f() are relative
  // to it.
  qvtest::Temp_dir dir;
  std::string tool = qvtest::tool_path("qvimage");
  // A shell assignment put in front of the command; the trailing space separates it from the
  // tool's path. The fixed time is what lets two runs agree byte for byte, and it reads 2024-08-24
  // 16:50:38 UTC in the image attributes.
  std::string env = "SOURCE_DATE_EPOCH=1724518238 ";
  // Fixed builder identity, so that images reproduce.
  std::string who = " --build-host h --build-name N --build-user u";

  void SetUp() override {
    write_bytes(dir.file("stub.efi"), qvtest::make_pe_stub().bytes);
    // Programs are AArch64 ELF files linked into the S32G's RAM.
    write_bytes(dir.file("orvane"), elfw::kernel_file(0x80400000, 0x2345, pattern(0x2345, 1)));
    write_bytes(dir.file("vigil0"), elfw::program_file(0x80600000, 0x1290, pattern(0x1290, 2)));
    write_bytes(dir.file("root"), elfw::program_file(0x80800000, 4096, pattern(4096, 3)));
    write_bytes(dir.file("libc.so"), pattern(1, 4));
    write_bytes(dir.file("empty"), {});
  }

  // The arguments go through a shell, so callers quote paths with f() and command lines with
  // single quotes. Tests that need another environment or a time limit call run_command
  // themselves.
  qvtest::Run_result qv(const std::string &args) { return qvtest::run_command(env + tool + " " + args); }

  // For shell command lines only. File system calls and expected messages take the unquoted
  // dir.file().
  std::string f(const std::string &n) { return sh_quote(dir.file(n)); }

  // Order matters: --cmdline, --attr and --name refine the module option before them. vigil0 gets
  // no --cmdline on purpose, so that the default, its name, is covered too.
  std::string standard_modules() {
    return "--kernel " + f("orvane") + " --cmdline 'orvane -serial_esc' --attr nodes=0-3 --attr reloc=y" +
           " --pager " + f("vigil0") + " --roottask " + f("root") + " --cmdline 'root rom/app'" +
           " --module " + f("libc.so") + " --name rom/libc.so";
  }

  // The extra options come after the last module. A --module there becomes module 4, and a
  // refinement there would apply to rom/libc.so.
  qvtest::Run_result build_standard(const std::string &out, const std::string &extra = "") {
    return qv("build --stub " + f("stub.efi") + " -o " + f(out) + who + " " + standard_modules() + " " + extra);
  }
};

// The offsets that inspect reports are used to cut the module bytes out of the raw file, so the
// report is checked against the file itself and not just against what extract makes of it.
TEST_F(Qvimage, BuildInspectExtractRoundTrip) {
  auto b = build_standard("img.efi");
  ASSERT_EQ(b.exit_code, 0) << b.err;

  auto j = qv("inspect --json " + f("img.efi"));
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto js = nlohmann::json::parse(j.out);
  EXPECT_EQ(js["format"], "loader");
  EXPECT_EQ(js["loader_cmdline"], "bootstrap -modaddr 0x01100000");
  // No --platform was given, so this is the default, and the RAM base below belongs to it.
  EXPECT_EQ(js["image_attributes"]["qvi:PT"], "s32g");
  EXPECT_EQ(js["image_attributes"]["qvi:rambase"], "0x80200000");
  EXPECT_EQ(js["image_attributes"]["qvi:uefi"], "y");
  EXPECT_EQ(js["image_attributes"]["qvi:loadaddr"], "");
  // SOURCE_DATE_EPOCH 1724518238 written out: 19959 whole days, which lead to 2024-08-24, and
  // 60638 seconds, which are 16:50:38.
  EXPECT_EQ(js["image_attributes"]["qvi:creation-date"], "2024-08-24 16:50:38 UTC+0000");
  // --build-user was given once and also fills the modification field.
  EXPECT_EQ(js["image_attributes"]["qvi:modification-user"], "u");
  EXPECT_EQ(js["image_attributes"]["qvi:QEMUcmd"],
            "qemu-system-aarch64 -kernel $QVIMAGE_FILE -serial stdio -vnc :4   ");
  // The total catches an attribute added to the image that none of the lines above names.
  EXPECT_EQ(js["image_attributes"].size(), 14u);

  // What inspect must report for one module, and in file the input whose bytes must be found at
  // its offset. The name in the image and the file name differ for rom/libc.so.
  struct Want { const char *kind, *name, *cmdline, *file; size_t size; };
  const Want want[] = {
      {"kernel", "orvane", "orvane -serial_esc", "orvane", 0x2345},
      {"root-pager", "vigil0", "vigil0", "vigil0", 0x1290},
      {"root-task", "root", "root rom/app", "root", 4096},
      {"module", "rom/libc.so", "rom/libc.so", "libc.so", 1},
  };
  // Fatal on a mismatch, because the loop below indexes four modules.
  ASSERT_EQ(js["modules"].size(), 4u);
  Bytes img = read_bytes(dir.file("img.efi"));
  for (size_t i = 0; i < 4; ++i) {
    const auto &m = js["modules"][i];
    SCOPED_TRACE(i);
    EXPECT_EQ(m["index"], i);
    EXPECT_EQ(m["kind_name"], want[i].kind);
    EXPECT_EQ(m["name"], want[i].name);
    EXPECT_EQ(m["cmdline"], want[i].cmdline);
    EXPECT_EQ(m["size"], want[i].size);
    EXPECT_TRUE(m["md5_ok"].get<bool>());
    EXPECT_TRUE(m["md5_compressed_ok"].get<bool>());
    // The field for compressed data holds the MD5 of no data at all, and its own check still has
    // to come out true.
    EXPECT_EQ(m["md5_compressed"], bimg::md5_hex_empty());
    // Offsets as qvsim writes addresses: "0x..." strings.
    const std::string off_text = m["data_offset"];
    // rfind with start position 0 can match at the very beginning only, which makes it a prefix
    // test.
    ASSERT_EQ(off_text.rfind("0x", 0), 0u) << off_text;
    // Base 16 accepts the leading "0x", so the text needs no cutting.
    uint64_t off = std::stoull(off_text, nullptr, 16);
    EXPECT_EQ(off % 4096, 0u);
    Bytes in = read_bytes(dir.file(want[i].file));
    EXPECT_EQ(Bytes(img.begin() + long(off), img.begin() + long(off + in.size())), in);
  }
  EXPECT_EQ(js["modules"][0]["attributes"], (nlohmann::json{{"nodes", "0-3"}, {"reloc", "y"}}));
  // A module without attributes has either no such key or a null one. Both pass, as operator[] on
  // a non-const JSON object yields null for a key that is not there.
  EXPECT_TRUE(js["modules"][1]["attributes"].is_null());

  auto x = qv("extract " + f("img.efi") + " -o " + f("out"));
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(read_bytes(dir.file("out/orvane")), read_bytes(dir.file("orvane")));
  EXPECT_EQ(read_bytes(dir.file("out/vigil0")), read_bytes(dir.file("vigil0")));
  EXPECT_EQ(read_bytes(dir.file("out/root")), read_bytes(dir.file("root")));
  // The directory part of the module name is dropped: rom/libc.so is written as out/libc.so.
  EXPECT_EQ(read_bytes(dir.file("out/libc.so")), read_bytes(dir.file("libc.so")));

  // --module takes an index or a name. Index 1 is vigil0, and the kernel must not be written along
  // with it.
  auto one = qv("extract " + f("img.efi") + " --module 1 -o " + f("one"));
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(read_bytes(dir.file("one/vigil0")), read_bytes(dir.file("vigil0")));
  EXPECT_FALSE(fs::exists(dir.file("one/orvane")));
  auto byname = qv("extract " + f("img.efi") + " --module rom/libc.so -o " + f("two"));
  ASSERT_EQ(byname.exit_code, 0) << byname.err;
  EXPECT_EQ(read_bytes(dir.file("two/libc.so")), read_bytes(dir.file("libc.so")));
  // A name that matches no module is reported as bad input, not as a damaged image.
  EXPECT_EQ(qv("extract " + f("img.efi") + " --module nosuch -o " + f("three")).exit_code, 3);

  auto t = qv("inspect " + f("img.efi"));
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_NE(t.out.find("loader command line: \"bootstrap -modaddr 0x01100000\""), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("attributes nodes=\"0-3\" reloc=\"y\""), std::string::npos) << t.out;
}

// The loader file: stub bytes kept, one more section at the next 4 KiB
// boundary with file offset == RVA, headers and the image-info record
// filled as the loader reads them.
TEST_F(Qvimage, LoaderFileLayout) {
  // The odd tail makes the stub end off any 4 KiB boundary, so that the rounding and the zero fill
  // in front of the new section really occur. The file replaces the stub.efi written by SetUp.
  qvtest::Stub stub = qvtest::make_pe_stub({.tail = 0x123});
  write_bytes(dir.file("stub.efi"), stub.bytes);
  ASSERT_EQ(build_standard("img.efi").exit_code, 0);
  Bytes img = read_bytes(dir.file("img.efi"));
  pe::Image pi = pe::parse(img);
  // The stub brings two sections, so the one added by the build has index 2.
  ASSERT_EQ(pi.sections.size(), 3u);
  const pe::Section &s = pi.sections[2];
  EXPECT_EQ(s.name, ".qvimage");
  const uint64_t stub_end = stub.bytes.size();   // the unloaded tail counts
  // Rounds up to the next 4 KiB boundary: an end of 0x2123 would give (0x2123 + 0xfff) / 0x1000 =
  // 3, so 0x3000. An end already on a boundary stays where it is.
  EXPECT_EQ(s.rva, (stub_end + 4095) / 4096 * 4096);
  // With both equal, an image offset from the headers or the info record can index the file bytes
  // directly. The checks below rely on it in img[h] and img[s.rva].
  EXPECT_EQ(s.raw_ptr, s.rva);
  EXPECT_EQ(s.flags, pe::scn_idata | pe::scn_read | pe::scn_write);
  EXPECT_EQ(pi.size_of_image, (s.rva + s.vsize + 4095) / 4096 * 4096);
  EXPECT_EQ(img.size() % 0x200, 0u);
  // The checksum function is told where the checksum field lies, because the sum cannot include
  // the value it is about to produce.
  EXPECT_EQ(fmt::rd32(&img[pi.opt_off + pe::opt_off_checksum]), pe::checksum(img, pi.opt_off + pe::opt_off_checksum));
  EXPECT_EQ(fmt::rd32(&img[pi.opt_off + pe::opt_off_size_of_idata]), 0x600u + s.raw_size);
  // Everything of the stub outside its headers and the record is unchanged.
  for (size_t i = 0x1000; i < stub.bytes.size(); ++i) {
    // The record is the half-open range [info_offset, info_offset + info_size); its first and last
    // bytes may change, its neighbours may not. ASSERT stops at the first difference instead of
    // reporting thousands.
    if (i < stub.info_offset || i >= stub.info_offset + bimg::info_size) {
      ASSERT_EQ(img[i], stub.bytes[i]) << "offset " << i;
    }
  }
  for (size_t i = stub.bytes.size(); i < s.rva; ++i)
    ASSERT_EQ(img[i], 0) << "offset " << i;

  // Points into img, so img must not be resized or reassigned while r is in use.
  const uint8_t *r = &img[stub.info_offset];
  // Read as a C string: the marker in the record must be followed by a NUL for the comparison to
  // hold.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r)), bimg::info_marker);
  EXPECT_EQ(fmt::rd32(r + bimg::info_off_unused0), 0u);
  EXPECT_EQ(fmt::rd32(r + bimg::info_off_processed), 2u);
  EXPECT_EQ(fmt::rd64(r + bimg::info_off_unused1), 3u);
  EXPECT_EQ(fmt::rd64(r + bimg::info_off_base), 0u);
  // The end of the stub as it was before the build, not the size_of_image that now includes the
  // new section.
  EXPECT_EQ(fmt::rd64(r + bimg::info_off_image_end), stub.size_of_image);
  // The payload opens with its attribute block, so this field and the attribute field two lines
  // below hold the same offset.
  EXPECT_EQ(fmt::rd64(r + bimg::info_off_payload), s.rva);
  EXPECT_EQ(fmt::rd64(r + bimg::info_off_further), 0u);
  EXPECT_EQ(fmt::rd64(r + bimg::info_off_attrs), s.rva);
  const uint64_t h = fmt::rd64(r + bimg::info_off_header);
  EXPECT_EQ(h % 8, 0u);
  // Exactly 32 bytes are compared, whether or not a NUL comes after them.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&img[h]), 32), bimg::header_marker);
  EXPECT_EQ(fmt::rd64(&img[h + bimg::hdr_off_count]), 4u);
  // Far below the section's start, so this cannot be an offset from the beginning of the image
  // like the ones in the info record.
  EXPECT_EQ(fmt::rd64(&img[h + bimg::hdr_off_records]), 0x38u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&img[s.rva]), 4), "ATTR");

  // Module data: first at the first 4 KiB boundary after the strings, each
  // further one at the next boundary after its predecessor, gaps zero.
  bimg::Parsed_image p = bimg::parse_image(img);
  // End of the previous module's data. It means nothing for module 0, which is why the checks in
  // the loop look at m.index first.
  uint64_t prev_end = 0;
  for (const auto &m : p.modules) {
    if (m.index) {
      // With the first module at d, 0x2345 bytes end at d + 0x2345 and the next starts at d +
      // 0x3000. That one ends at d + 0x4290, so root starts at d + 0x5000. Root ends at d +
      // 0x6000, already a boundary, and libc.so follows there with no gap.
      EXPECT_EQ(m.data, (prev_end + 4095) / 4096 * 4096);
    } else {
      EXPECT_EQ(m.data % 4096, 0u);
    }
    // Without the m.index test the loop for module 0 would start at offset 0 and meet the headers
    // instead of a gap.
    for (uint64_t i = prev_end; m.index && i < m.data; ++i)
      ASSERT_EQ(img[i], 0) << "gap byte " << i;
    prev_end = m.data + m.size;
  }
  EXPECT_EQ(s.rva + s.vsize, prev_end);   // the payload ends with the last module
}

TEST_F(Qvimage, ReproducibleAndPayloadOnlyMatchesTheSection) {
  ASSERT_EQ(build_standard("a.efi").exit_code, 0);
  ASSERT_EQ(build_standard("b.efi").exit_code, 0);
  EXPECT_EQ(read_bytes(dir.file("a.efi")), read_bytes(dir.file("b.efi")));

  auto po = qv("build --payload-only -o " + f("p.bin") + who + " " + standard_modules());
  ASSERT_EQ(po.exit_code, 0) << po.err;
  Bytes img = read_bytes(dir.file("a.efi")), pay = read_bytes(dir.file("p.bin"));
  const pe::Image pi = pe::parse(img);
  const pe::Section &s = pi.sections[2];
  ASSERT_EQ(pay.size(), s.vsize);
  EXPECT_EQ(Bytes(img.begin() + s.raw_ptr, img.begin() + s.raw_ptr + s.vsize), pay);

  auto j = qv("inspect --json " + f("p.bin"));
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto js = nlohmann::json::parse(j.out);
  EXPECT_EQ(js["format"], "payload");
  EXPECT_EQ(js["modules"][2]["name"], "root");
  EXPECT_EQ(qv("verify " + f("p.bin")).exit_code, 0);

  // A bare payload cut short: the parser's own bounds checks speak.
  bimg::Parsed_image p = bimg::parse_image(pay);
  const struct {
    uint64_t keep;
    std::string message;
  } cuts[] = {
      // Entry 0 ("qvi:PT" = "s32g") ends at 0x11.
      {20, "image attribute block entry 1 at offset 0x11"},
      {p.modules[0].record + 40, "loader command line offset at offset " + hx(p.header + bimg::hdr_off_cmdline)},
      {p.modules[3].data, "module 3: data offset at offset " + hx(p.modules[3].record + bimg::rec_off_data)},
  };
  for (const auto &c : cuts) {
    SCOPED_TRACE(c.message);
    write_bytes(dir.file("cut.bin"), Bytes(pay.begin(), pay.begin() + long(c.keep)));
    auto r = qv("inspect " + f("cut.bin"));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  // An attribute block offset with less than the magic's four bytes behind
  // it: the loader stops at it ("points outside the image"), and so do
  // the tools.
  Bytes near_end = pay;
  const uint64_t rec = p.modules[1].record;
  fmt::wr64(&near_end[rec + bimg::rec_off_attrs], pay.size() - 2 - rec);
  write_bytes(dir.file("attrs.bin"), near_end);
  auto r = qv("inspect " + f("attrs.bin"));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("module 1: attribute block offset at offset " + hx(rec + bimg::rec_off_attrs) + " = " +
                       hx(pay.size() - 2 - rec) + " points outside the file"),
            std::string::npos)
      << r.err;
}

// build streams the module files in pieces; the result must be the very
// file the in-memory builder makes from the same input, for sizes around
// the piece size (512 KiB), odd sizes and one-byte modules.
TEST_F(Qvimage, StreamedBuildIsTheInMemoryImage) {
  // m2 is exactly one piece, m3 runs one byte into a second, m4 is two pieces and 3 bytes, and m5
  // stops one byte short of a 4 KiB page.
  const struct {
    const char *file;
    size_t size;
  } mods[] = {{"m1", 1}, {"m2", 512 * 1024}, {"m3", 512 * 1024 + 1}, {"m4", 1024 * 1024 + 3}, {"m5", 4095}};
  std::string args = " --kernel " + f("orvane") + " --attr nodes=0-3";
  for (size_t i = 0; i < sizeof mods / sizeof mods[0]; ++i) {
    // Each file has its own seed, 10 to 14, so modules swapped or read from the wrong file do not
    // compare equal.
    write_bytes(dir.file(mods[i].file), pattern(mods[i].size, uint8_t(10 + i)));
    args += " --module " + f(mods[i].file) + " --cmdline 'arg " + std::to_string(i) + "'";
  }
  auto b = qv("build --stub " + f("stub.efi") + " -o " + f("s.efi") + who + args);
  ASSERT_EQ(b.exit_code, 0) << b.err;
  auto po = qv("build --payload-only -o " + f("s.bin") + who + args);
  ASSERT_EQ(po.exit_code, 0) << po.err;
  const Bytes img = read_bytes(dir.file("s.efi"));

  // The same input, given to the in-memory builder.
  const bimg::Parsed_image p = bimg::parse_image(img);
  // Command lines, attributes and names are taken from the image the tool made, so date and
  // builder identity agree. The module data are read from the input files, so a wrong byte in the
  // image is not copied into the expectation.
  bimg::Payload_spec spec;
  spec.loader_cmdline = p.loader_cmdline;
  spec.image_attrs = p.image_attrs;
  for (const bimg::Parsed_module &m : p.modules) {
    bimg::Module_spec s;
    s.kind = m.kind;
    s.name = m.name;
    s.cmdline = m.cmdline;
    s.attrs = m.attr_list;
    // No --name was given, so the name in the image is the file name and finds the input again.
    s.data = read_bytes(dir.file(m.name));
    spec.modules.push_back(s);
  }
  // The kernel orvane and the five files. The kernel has index 0, so m4 is module 4 and m5 module
  // 5.
  ASSERT_EQ(spec.modules.size(), 6u);
  EXPECT_EQ(spec.modules[4].data.size(), 1024u * 1024 + 3);
  EXPECT_EQ(img, bimg::build_image(read_bytes(dir.file("stub.efi")), spec));
  EXPECT_EQ(read_bytes(dir.file("s.bin")), bimg::build_payload(spec));
  // File offset of the checksum field. It is needed twice: to read the stored value, and to tell
  // the calculation which bytes to leave out.
  const size_t ck = pe::parse(img).opt_off + pe::opt_off_checksum;
  EXPECT_EQ(fmt::rd32(&img[ck]), pe::checksum(img, ck));

  // The checksums run on threads beside the writer: any number of them
  // gives the same bytes (the run above took one per processor).
  for (const char *jobs : {"1", "2", "16"}) {
    // The same output name is used on each round, so the build also replaces an image that is
    // already there.
    auto j = qv(std::string("build --jobs ") + jobs + " --stub " + f("stub.efi") + " -o " + f("j.efi") + who + args);
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_EQ(read_bytes(dir.file("j.efi")), img) << "--jobs " << jobs;
  }

  // verify reads the mapped file to its last module byte.
  EXPECT_EQ(qv("verify " + f("s.efi")).exit_code, 0);
  Bytes bad = img;
  // The last byte of the last module. XOR with a non-zero value changes the byte whatever it was,
  // so the damage cannot be void.
  bad[p.modules[5].data + p.modules[5].size - 1] ^= 0x20;
  write_bytes(dir.file("bad.efi"), bad);
  auto v = qv("verify " + f("bad.efi"));
  EXPECT_EQ(v.exit_code, 5);
  EXPECT_NE(v.err.find("module 5 'm5'"), std::string::npos) << v.err;
}

// --platform moves the RAM base along with the platform name, here from the default 0x80200000 to
// 0x40000000. Both options follow the module list and still apply to the whole image.
TEST_F(Qvimage, PlatformAndLoaderCommandLine) {
  auto b = build_standard("q.efi", "--platform qemu-virt --loader-cmdline 'bootstrap -mem=0x40000000,1G'");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  auto js = nlohmann::json::parse(qv("inspect --json " + f("q.efi")).out);
  EXPECT_EQ(js["image_attributes"]["qvi:PT"], "qemu-virt");
  EXPECT_EQ(js["image_attributes"]["qvi:rambase"], "0x40000000");
  EXPECT_EQ(js["loader_cmdline"], "bootstrap -mem=0x40000000,1G");
}

TEST_F(Qvimage, ManifestGivesTheSameImageAsTheCommandLine) {
  // The files are named relative to the manifest's own directory. The stream is a temporary,
  // closed at the end of the statement, so the text is on disk before the tool reads it.
  std::ofstream(dir.file("image.toml")) << "stub = \"stub.efi\"\n"
                                           "[[module]]\nkind = \"kernel\"\nfile = \"orvane\"\n"
                                           "cmdline = \"orvane -serial_esc\"\n"
                                           "attrs = { nodes = \"0-3\", reloc = \"y\" }\n"
                                           "[[module]]\nkind = \"root-pager\"\nfile = \"vigil0\"\n"
                                           "[[module]]\nkind = \"root-task\"\nfile = \"root\"\ncmdline = \"root rom/app\"\n";
  // Modules from the command line are appended to those of the manifest, which puts rom/libc.so
  // last, as in build_standard.
  auto m = qv("build --manifest " + f("image.toml") + " -o " + f("m.efi") + who + " --module " +
              f("libc.so") + " --name rom/libc.so");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  ASSERT_EQ(build_standard("c.efi").exit_code, 0);
  EXPECT_EQ(read_bytes(dir.file("m.efi")), read_bytes(dir.file("c.efi")));
}

// Two modules are damaged, with a good one between them, so verify has to carry on after its first
// finding.
TEST_F(Qvimage, VerifyNamesEachModuleWithABadChecksum) {
  ASSERT_EQ(build_standard("img.efi").exit_code, 0);
  auto ok = qv("verify " + f("img.efi"));
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  Bytes img = read_bytes(dir.file("img.efi"));
  bimg::Parsed_image p = bimg::parse_image(img);
  // Offset 0x100 lies within vigil0's 0x1290 bytes. Module 3 has one byte, so there only its first
  // can be changed.
  img[p.modules[1].data + 0x100] ^= 0x01;
  img[p.modules[3].data] ^= 0x80;
  write_bytes(dir.file("bad.efi"), img);
  // The same report, in module order, whatever the number of threads.
  for (const char *jobs : {"", "--jobs 1 ", "--jobs 3 "}) {
    auto bad = qv(std::string("verify ") + jobs + f("bad.efi"));
    EXPECT_EQ(bad.exit_code, 5) << jobs;
    // The whole error output is compared, so an additional line, say for a good module, fails the
    // test too.
    EXPECT_EQ(bad.err,
              "qvimage: module 1 'vigil0': checksum of the data does not match\n"
              "qvimage: module 3 'rom/libc.so': checksum of the data does not match\n")
        << jobs;
  }
  // A wrong checksum leaves the structure readable: inspect still prints its JSON and marks the
  // module.
  auto js = nlohmann::json::parse(qv("inspect --json " + f("bad.efi")).out);
  EXPECT_FALSE(js["modules"][1]["md5_ok"].get<bool>());
  EXPECT_TRUE(js["modules"][2]["md5_ok"].get<bool>());
}

TEST_F(Qvimage, VerifyJsonGivesTheVerdictPerModule) {
  ASSERT_EQ(build_standard("img.efi").exit_code, 0);
  auto ok = qv("verify --json " + f("img.efi"));
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  auto j = nlohmann::json::parse(ok.out);
  EXPECT_TRUE(j["ok"].get<bool>());
  EXPECT_FALSE(j["signed"].get<bool>());
  // Null, not false: for an unsigned image there is no digest to give a verdict on.
  EXPECT_TRUE(j["signature_digest_ok"].is_null());
  ASSERT_EQ(j["modules"].size(), 4u);
  EXPECT_EQ(j["modules"][3]["name"], "rom/libc.so");

  Bytes img = read_bytes(dir.file("img.efi"));
  // The index is worked out from the undamaged bytes before the XOR is stored.
  img[bimg::parse_image(img).modules[1].data + 0x100] ^= 0x01;
  write_bytes(dir.file("bad.efi"), img);
  auto bad = qv("verify --json " + f("bad.efi"));
  EXPECT_EQ(bad.exit_code, 5);
  // With --json the verdict is on standard output alone, and the exit code still tells a script
  // that something is wrong.
  EXPECT_EQ(bad.err, "");
  j = nlohmann::json::parse(bad.out);
  EXPECT_FALSE(j["ok"].get<bool>());
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(j["modules"][i]["md5_ok"].get<bool>(), i != 1) << i;
}

// extract writes manifest.toml beside the modules: building from it (with
// the stub, or as a bare payload) gives the image again, byte for byte,
// with no date or builder given: the manifest carries them.
TEST_F(Qvimage, TheExtractedManifestBuildsTheSameImage) {
  // The backslash and the double quotes reach the tool unchanged inside the shell's single quotes.
  // In a quoted TOML string both would need escaping, so this command line fails to come back if
  // the manifest is written or read carelessly.
  const std::string extra = "--platform qemu-virt --loader-cmdline 'bootstrap -wait \\ \"q\"' --info-url https://e.x";
  ASSERT_EQ(build_standard("img.efi", extra).exit_code, 0);
  ASSERT_EQ(qv("build --payload-only -o " + f("img.bin") + who + " " + standard_modules() + " " + extra).exit_code, 0);
  for (const char *what : {"img.efi", "img.bin"}) {
    SCOPED_TRACE(what);
    const std::string out = std::string("ex-") + what;
    auto x = qv("extract " + f(what) + " -o " + f(out));
    ASSERT_EQ(x.exit_code, 0) << x.err;
    EXPECT_NE(x.out.find(dir.file(out + "/manifest.toml") + "\n"), std::string::npos) << x.out;
    // The loader image needs the stub given again, the bare payload is built without one.
    const bool loader = std::string(what) == "img.efi";
    // Not through qv(), which would set SOURCE_DATE_EPOCH. It is also removed from the inherited
    // environment, so the date can come from the manifest only.
    auto b = qvtest::run_command("env -u SOURCE_DATE_EPOCH " + tool + " build --manifest " + f(out + "/manifest.toml") +
                                 (loader ? " --stub " + f("stub.efi") : std::string(" --payload-only")) + " -o " +
                                 f(out + ".again"));
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(read_bytes(dir.file(out + ".again")), read_bytes(dir.file(what)));
  }

  // What a manifest cannot say (a name that is no UTF-8 text): the modules,
  // and a warning instead of a manifest.
  ASSERT_EQ(qv("build --payload-only -o " + f("odd.bin") + who + " --kernel " + f("orvane") + " --name \"$(printf '\\377')\"").exit_code, 0);
  // The shell's printf turned \377 into the byte 0xff, which occurs nowhere in UTF-8. Lacking a
  // manifest is a warning, so the exit code stays 0.
  auto odd = qv("extract " + f("odd.bin") + " -o " + f("ex-odd"));
  EXPECT_EQ(odd.exit_code, 0) << odd.err;
  EXPECT_EQ(odd.err, "qvimage: warning: no manifest.toml: module 0's name is no UTF-8 text\n");
  EXPECT_FALSE(fs::exists(dir.file("ex-odd/manifest.toml")));
}

// One row of the table below. The message need only occur somewhere in the error output. Exit code
// 2 goes with arguments that are malformed, misplaced or missing, 3 with an input or value that
// was looked at and refused.
struct Bad_build {
  const char *what;
  std::string args;   // after "build -o OUT"
  int exit_code;
  const char *message;
};

TEST_F(Qvimage, BadBuildInputFailsWithoutOutput) {
  qvtest::Stub_options noroom;
  noroom.room_for_section = false;
  write_bytes(dir.file("noroom.efi"), qvtest::make_pe_stub(noroom).bytes);
  qvtest::Stub_options two;
  two.markers = 2;
  write_bytes(dir.file("two.efi"), qvtest::make_pe_stub(two).bytes);
  qvtest::Stub_options sig;
  sig.signed_stub = true;
  write_bytes(dir.file("signed.efi"), qvtest::make_pe_stub(sig).bytes);
  write_bytes(dir.file("notpe.efi"), pattern(5000, 9));
  ASSERT_EQ(build_standard("built.efi").exit_code, 0);
  std::ofstream(dir.file("nul.toml")) << "[[module]]\nkind = \"kernel\"\nfile = \"orvane\"\ncmdline = \"a\\u0000b\"\n";
  std::ofstream(dir.file("nulname.toml")) << "[[module]]\nkind = \"kernel\"\nfile = \"orvane\"\nname = \"k\\u0000\"\n";
  std::ofstream(dir.file("typo.toml")) << "[[module]]\nkind = \"kernel\"\nfile = \"orvane\"\ncmdlin = \"x\"\n";
  std::ofstream(dir.file("broken.toml")) << "[[module]\n";
  std::string many;
  for (int i = 0; i < 256; ++i)
    many += " --module " + f("libc.so");

  const std::string stub = " --stub " + f("stub.efi") + " ";
  const std::string k = " --kernel " + f("orvane");
  const Bad_build cases[] = {
      {"missing module file", stub + k + " --module " + f("nosuch"), 3, "cannot read"},
      {"module is a directory", stub + k + " --module " + sh_quote(dir.path), 3, "cannot read"},
      {"zero-size module", stub + k + " --module " + f("empty"), 3, "empty"},
      {"no modules", stub, 3, "no modules"},
      {"no kernel", stub + " --pager " + f("vigil0") + " --module " + f("root"), 3, "no kernel"},
      {"kernel not first of kinds 1-3", stub + " --roottask " + f("root") + k, 3, "comes before the kernel"},
      {"257 modules", stub + k + many, 3, "at most 256"},
      {"NUL in a command line", stub + " --manifest " + f("nul.toml"), 3, "command line contains a NUL"},
      {"NUL in a name", stub + " --manifest " + f("nulname.toml"), 3, "name contains a NUL"},
      {"unknown manifest key", stub + " --manifest " + f("typo.toml"), 3, "unknown key 'cmdlin'"},
      {"manifest syntax", stub + " --manifest " + f("broken.toml"), 3, "broken.toml:1"},
      {"missing manifest", stub + " --manifest " + f("nosuch.toml"), 3, "cannot read"},
      {"missing stub", " --stub " + f("nosuch.efi") + k, 3, "cannot read"},
      {"stub not a PE file", " --stub " + f("notpe.efi") + k, 3, "\"MZ\""},
      {"stub without room for a section", " --stub " + f("noroom.efi") + k, 3, "no room for one more section"},
      {"stub with two records", " --stub " + f("two.efi") + k, 3, "exactly one"},
      {"signed stub", " --stub " + f("signed.efi") + k, 3, "signed"},
      {"stub already processed", " --stub " + f("built.efi") + k, 3, "already filled"},
      {"unknown platform", stub + k + " --platform pc", 3, "unknown platform 'pc'"},
      {"bad attribute", stub + k + " --attr novalue", 2, "KEY=VALUE"},
      {"refinement before a module", stub + " --cmdline x" + k, 2, "must follow"},
  };
  for (const Bad_build &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = qv("build -o " + f("out.efi") + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out.efi")));
  }
  // No temporary file left behind either.
  for (const auto &e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

// Without --stub (nor 'stub' in the manifest) build takes the stub of the
// platform installed with qvimage, else, for a qvimage in a build tree, the
// checkout's target tree's; a missing stub names the folders looked in.
TEST_F(Qvimage, FindsTheStubOfThePlatformBesideTheTool) {
  auto place_tool = [&](const std::string &at) {
    fs::create_directories(fs::path(at).parent_path());
    std::error_code e;
    fs::create_hard_link(tool, at, e);
    if (e)
      fs::copy_file(tool, at);
  };
  auto stub_of = [&](const std::string &at, const char *platform, uint32_t text_size) {
    fs::create_directories(fs::path(at).parent_path());
    qvtest::Stub_options o;
    o.platform = platform;
    o.text_size = text_size;
    write_bytes(at, qvtest::make_pe_stub(o).bytes);
  };
  // Programs in both platforms' RAM, so that either stub builds.
  write_bytes(dir.file("k"), elfw::kernel_file(0x40200000, 4096, pattern(4096, 5)));
  const std::string kernel = " --kernel " + f("k") + who;
  // The image of an explicit stub, to tell which stub a build took.
  auto image_of = [&](const std::string &tool_at, const std::string &args, const std::string &out) {
    auto r = qvtest::run_command(env + sh_quote(tool_at) + " build -o " + f(out) + " " + args + kernel);
    return std::make_pair(r, fs::exists(dir.file(out)) ? read_bytes(dir.file(out)) : Bytes{});
  };

  // An installation: PREFIX/bin and PREFIX/share/qvboot/stubs.
  const std::string prefix = dir.file("prefix");
  place_tool(prefix + "/bin/qvimage");
  stub_of(prefix + "/share/qvboot/stubs/qemu-virt/qvboot.efi", "qemu-virt", 0x1800);
  stub_of(dir.file("other.efi"), "qemu-virt", 0x2800);
  auto [want, want_bytes] =
      image_of(tool, "--stub " + sh_quote(prefix + "/share/qvboot/stubs/qemu-virt/qvboot.efi"), "want.efi");
  ASSERT_EQ(want.exit_code, 0) << want.err;
  auto [found, found_bytes] = image_of(prefix + "/bin/qvimage", "--platform qemu-virt", "found.efi");
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_TRUE(found_bytes == want_bytes);
  // The manifest's platform picks the stub as --platform does.
  { std::ofstream(dir.file("m.toml")) << "platform = \"qemu-virt\"\n"; }
  auto [man, man_bytes] = image_of(prefix + "/bin/qvimage", "--manifest " + f("m.toml"), "man.efi");
  EXPECT_EQ(man.exit_code, 0) << man.err;
  EXPECT_TRUE(man_bytes == want_bytes);
  // --stub overrides.
  auto [given, given_bytes] = image_of(prefix + "/bin/qvimage", "--stub " + f("other.efi"), "given.efi");
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_FALSE(given_bytes == want_bytes);
  // Without --platform: s32g, which this installation lacks. An installed
  // tool looks nowhere else.
  auto [none, none_bytes] = image_of(prefix + "/bin/qvimage", "", "none.efi");
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "qvimage: error: no loader stub for s32g in " + prefix +
                          "/share/qvboot/stubs/s32g/: give --stub FILE (or 'stub' in the manifest), or "
                          "--payload-only\n");
  EXPECT_FALSE(fs::exists(dir.file("none.efi")));

  // A checkout's build tree (a CMakeCache.txt at its root), the target
  // trees beside it: first where an installation keeps the stubs, then the
  // target tree.
  const std::string tree = dir.file("build");
  place_tool(tree + "/host/tools/qvimage/qvimage");
  { std::ofstream(tree + "/host/CMakeCache.txt") << "# a build tree\n"; }
  stub_of(tree + "/s32g/qvboot.efi", "s32g", 0x1800);
  auto [want_s32g, want_s32g_bytes] = image_of(tool, "--stub " + sh_quote(tree + "/s32g/qvboot.efi"), "w2.efi");
  ASSERT_EQ(want_s32g.exit_code, 0) << want_s32g.err;
  auto [in_tree, in_tree_bytes] = image_of(tree + "/host/tools/qvimage/qvimage", "", "tree.efi");
  EXPECT_EQ(in_tree.exit_code, 0) << in_tree.err;
  EXPECT_TRUE(in_tree_bytes == want_s32g_bytes);
  auto [missing, missing_bytes] = image_of(tree + "/host/tools/qvimage/qvimage", "--platform qemu-virt", "m.efi");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("no loader stub for qemu-virt in " + tree +
                             "/host/tools/share/qvboot/stubs/qemu-virt/ nor in " + tree + "/qemu-virt/: give --stub"),
            std::string::npos)
      << missing.err;
  stub_of(tree + "/host/tools/share/qvboot/stubs/s32g/qvboot.efi", "s32g", 0x2800);
  auto [first, first_bytes] = image_of(tree + "/host/tools/qvimage/qvimage", "", "first.efi");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_FALSE(first_bytes.empty());
  EXPECT_FALSE(first_bytes == want_s32g_bytes);
}

// The loader's module information block has 128 entries for the image's
// modules and its own (".fdt" with a device tree, ".tcg_log" with a TPM):
// more modules are refused with the limit and the loader's stop, and where
// the firmware decides a warning says so.
TEST_F(Qvimage, ModuleCountIsCheckedAgainstTheModuleInformationBlock) {
  const std::string stop = "the loader stops with \"Assertion `mbi->mods_count <= 128' failed\"";
  const struct {
    unsigned modules;
    std::string extra;
    int exit_code;
    std::string says;   // empty: no finding
  } cases[] = {
      {126, "", 0, ""},
      {127, "", 0, "qvimage: warning: 127 modules: the loader adds \".fdt\" to its module information block when it "
                   "hands over a device tree, and \".tcg_log\" when the firmware offers a TPM; with both of them its "
                   "128 entries do not suffice, and " + stop},
      {128, "", 0, "qvimage: warning: 128 modules: the loader adds \".fdt\""},
      {128, "", 0, "with either of them its 128 entries do not suffice"},
      {129, "", 3, "qvimage: error: 129 modules: the loader takes at most 128, as its module information block "
                   "for the root task has 128 entries; " + stop},
      {133, "", 3, "qvimage: error: 133 modules: the loader takes at most 128"},
      // For tests of the loader's own refusal.
      {133, " --no-board-checks", 0, "133 modules: the loader takes at most 128, as its module information block "
                                     "for the root task has 128 entries; " + stop + " (built all the same"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.modules) + c.extra);
    std::string modules = " --kernel " + f("orvane");
    for (unsigned i = 1; i < c.modules; ++i)
      modules += " --module " + f("libc.so");
    fs::remove(dir.file("n.efi"));
    auto r = qv("build --stub " + f("stub.efi") + " -o " + f("n.efi") + modules + c.extra);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(fs::exists(dir.file("n.efi")), c.exit_code == 0);
    if (c.says.empty())
      EXPECT_EQ(r.err.find("modules:"), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// build does not create a missing output directory. Failures to write the output have their own
// exit code, 6.
TEST_F(Qvimage, UnwritableOutput) {
  auto r = build_standard("nodir/img.efi");
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// One way to spoil a good image. Both functions get the parse of the undamaged image, since the
// damaged one cannot be parsed to find the fields.
struct Damage {
  const char *what;
  // Changes a copy of the file bytes in place and may also shorten or empty it.
  std::function<void(Bytes &, const bimg::Parsed_image &)> apply;
  // Works out the expected text when it is needed, because the offsets in it depend on the layout
  // of the image just built.
  std::function<std::string(const bimg::Parsed_image &)> message;
};


TEST_F(Qvimage, DamagedImagesNameFieldAndOffset) {
  ASSERT_EQ(build_standard("img.efi").exit_code, 0);
  const Bytes good = read_bytes(dir.file("img.efi"));
  const bimg::Parsed_image p = bimg::parse_image(good);
  // The firmware loads a section's raw data only up to its VirtualSize:
  // with either a byte short, the last module's last byte does not reach
  // the board.
  const auto last_module_not_loaded = [](const bimg::Parsed_image &p) {
    const bimg::Parsed_module &m = p.modules.back();
    return "module " + std::to_string(m.index) + ": data offset at offset " + hx(m.record + bimg::rec_off_data) +
           " names bytes beyond what the firmware loads of section '.qvimage'";
  };
  const auto cut_last_section = [](Bytes &b, const bimg::Parsed_image &p, unsigned field) {
    const pe::Section s = pe::parse(b).sections.back();
    const bimg::Parsed_module &m = p.modules.back();
    fmt::wr32(&b[s.header_off + field], uint32_t(m.data + m.size - s.raw_ptr - 1));
  };
  const Damage cases[] = {
      {"header marker", [](Bytes &b, auto &p) { b[p.header + 3] ^= 1; },
       [](auto &p) { return "module header: marker at offset " + hx(p.header); }},
      {"record marker", [](Bytes &b, auto &p) { b[p.modules[2].record + 31] = 0; },
       [](auto &p) { return "module 2 record: marker at offset " + hx(p.modules[2].record); }},
      {"data offset outside the file",
       [](Bytes &b, auto &p) { fmt::wr64(&b[p.modules[1].record + bimg::rec_off_data], 1ull << 40); },
       [](auto &p) { return "module 1: data offset at offset " + hx(p.modules[1].record + bimg::rec_off_data); }},
      {"data offset wraps",
       [](Bytes &b, auto &p) { fmt::wr64(&b[p.modules[1].record + bimg::rec_off_data], ~0ull); },
       [](auto &p) { return "module 1: data offset at offset " + hx(p.modules[1].record + bimg::rec_off_data); }},
      {"size past the end",
       [](Bytes &b, auto &p) { fmt::wr32(&b[p.modules[3].record + bimg::rec_off_size], 0x10000); },
       [](auto &p) { return "module 3: data offset at offset " + hx(p.modules[3].record + bimg::rec_off_data); }},
      {"zero size", [](Bytes &b, auto &p) { fmt::wr32(&b[p.modules[0].record + bimg::rec_off_size], 0); },
       [](auto &p) { return "module 0: data size at offset " + hx(p.modules[0].record + bimg::rec_off_size) + " is 0"; }},
      {"name offset outside",
       [](Bytes &b, auto &p) { fmt::wr64(&b[p.modules[0].record + bimg::rec_off_name], b.size()); },
       [](auto &p) { return "module 0: name offset at offset " + hx(p.modules[0].record + bimg::rec_off_name); }},
      {"module count too large",
       [](Bytes &b, auto &p) { fmt::wr64(&b[p.header + bimg::hdr_off_count], 100000); },
       [](auto &p) { return "module count at offset " + hx(p.header + bimg::hdr_off_count); }},
      {"records past the end",
       [](Bytes &b, auto &p) { fmt::wr64(&b[p.header + bimg::hdr_off_count], 200); },
       [](auto &) { return std::string("module 4 record"); }},
      {"post-processing mark cleared",
       [](Bytes &b, auto &p) { fmt::wr32(&b[p.info + bimg::info_off_processed], 0); },
       [](auto &p) { return "post-processing mark at offset " + hx(p.info + bimg::info_off_processed); }},
      {"header offset outside",
       [](Bytes &b, auto &p) { fmt::wr64(&b[p.info + bimg::info_off_header], 1ull << 33); },
       [](auto &p) { return "module header offset at offset " + hx(p.info + bimg::info_off_header); }},
      {"attribute block cut off",
       [](Bytes &b, auto &p) { b.resize(p.modules[0].attrs + 6); },
       [](auto &) { return std::string("PE section 2 \".qvimage\": raw data at file offset"); }},
      {"truncated in the records", [](Bytes &b, auto &p) { b.resize(p.modules[1].record + 10); },
       [](auto &) { return std::string("PE section 2 \".qvimage\": raw data at file offset"); }},
      {"boot image section's VirtualSize a byte short",
       [&](Bytes &b, auto &p) { cut_last_section(b, p, pe::sec_off_vsize); }, last_module_not_loaded},
      {"boot image section's SizeOfRawData a byte short",
       [&](Bytes &b, auto &p) { cut_last_section(b, p, pe::sec_off_raw_size); }, last_module_not_loaded},
      {"not an image", [](Bytes &b, auto &) { b.assign(64, 0x41); },
       [](auto &) { return std::string("neither \"MZ\""); }},
      {"empty file", [](Bytes &b, auto &) { b.clear(); }, [](auto &) { return std::string("neither \"MZ\""); }},
  };
  for (const Damage &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.apply(b, p);
    write_bytes(dir.file("bad.efi"), b);
    for (const char *cmd : {"inspect", "verify", "pcrs"}) {
      auto r = qv(std::string(cmd) + " " + f("bad.efi"));
      EXPECT_EQ(r.exit_code, 4) << cmd << ": " << r.err;
      EXPECT_NE(r.err.find(c.message(p)), std::string::npos) << cmd << ": " << r.err;
      // With --json the same on stdout, as JSON: the message, and the
      // field and its offset where the message names them.
      auto j = qv(std::string(cmd) + " --json " + f("bad.efi"));
      EXPECT_EQ(j.exit_code, 4) << cmd;
      EXPECT_EQ(j.err, r.err) << cmd;
      nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << cmd << ": " << j.out;
      EXPECT_EQ(doc["file"], dir.file("bad.efi"));
      EXPECT_EQ(doc["ok"], false);
      const std::string error = doc["error"].is_string() ? doc["error"].get<std::string>() : "";
      EXPECT_NE(error.find(c.message(p)), std::string::npos) << cmd << ": " << j.out;
      if (c.message(p).find(" at offset 0x") != std::string::npos) {
        ASSERT_TRUE(doc["field"].is_string() && doc["offset"].is_string()) << cmd << ": " << j.out;
        const std::string field = doc["field"], offset = doc["offset"];
        EXPECT_NE(error.find(field), std::string::npos) << cmd << ": " << j.out;
        EXPECT_NE(error.find(" at offset " + offset), std::string::npos) << cmd << ": " << j.out;
      }
    }
    auto x = qv("extract " + f("bad.efi") + " -o " + f("x"));
    EXPECT_EQ(x.exit_code, 4);
    EXPECT_FALSE(fs::exists(dir.file("x")));
  }
  // A file that cannot be read: bad input (3) for all three, also as JSON.
  for (const char *cmd : {"inspect", "verify", "pcrs"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(qv(std::string(cmd) + " " + f("nosuch")).exit_code, 3);
    auto j = qv(std::string(cmd) + " --json " + f("nosuch"));
    EXPECT_EQ(j.exit_code, 3);
    nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << j.out;
    EXPECT_EQ(doc["ok"], false);
    EXPECT_NE(doc["error"].get<std::string>().find("cannot read '" + dir.file("nosuch") + "'"), std::string::npos);
    EXPECT_TRUE(doc["field"].is_null() && doc["offset"].is_null()) << j.out;
  }
}

// Texts from the image may hold any byte but NUL: every --json writes
// those that are no UTF-8 as U+FFFD, inspect, verify and pcrs alike.
TEST_F(Qvimage, JsonTakesTextsThatAreNoUtf8) {
  const std::string odd = "rom/\xff\xfeodd";
  ASSERT_EQ(build_standard("img.efi", "--module " + f("root") + " --name " + sh_quote(odd)).exit_code, 0);
  const std::string shown = "rom/\uFFFD\uFFFDodd";
  auto name_in = [&](const std::string &cmd, const std::function<std::string(const nlohmann::json &)> &pick) {
    auto r = qv(cmd + " --json " + f("img.efi"));
    EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_object()) return "(no JSON: " + r.out + ")";
    return pick(doc);
  };
  const std::string want = nlohmann::json::parse("\"" + shown + "\"").get<std::string>();
  EXPECT_EQ(name_in("inspect", [](const nlohmann::json &d) { return d["modules"][4]["name"].get<std::string>(); }),
            want);
  EXPECT_EQ(name_in("verify", [](const nlohmann::json &d) { return d["modules"][4]["name"].get<std::string>(); }),
            want);
  EXPECT_EQ(name_in("pcrs",
                    [](const nlohmann::json &d) {
                      for (const auto &e : d["events"])
                        if (e["module"] == 4 && e["subject"] == "contents") return e["name"].get<std::string>();
                      return std::string("(no event)");
                    }),
            want);
}

// Inputs that are no regular file are refused at once (a FIFO would block
// the open), and no message ends in ": Success".
TEST_F(Qvimage, NonRegularInputsAreRefusedAtOnce) {
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(build_standard("img.efi").exit_code, 0);
  const std::string stub = " --stub " + f("stub.efi") + " --kernel " + f("orvane");
  const struct {
    const char *what;
    std::string args;
    int exit_code;
    std::string message;
  } cases[] = {
      {"FIFO as module", "build -o " + f("out.efi") + stub + " --module " + f("fifo"), 3,
       "cannot read '" + dir.file("fifo") + "': is not a regular file"},
      {"FIFO as stub", "build -o " + f("out.efi") + " --stub " + f("fifo") + " --kernel " + f("orvane"), 3,
       "is not a regular file"},
      {"device as stub", "build -o " + f("out.efi") + " --stub /dev/null --kernel " + f("orvane"), 3,
       "cannot read '/dev/null': is not a regular file"},
      {"FIFO to inspect", "inspect " + f("fifo"), 3, "is not a regular file"},
      {"FIFO to verify", "verify " + f("fifo"), 3, "is not a regular file"},
      {"device to inspect", "inspect /dev/zero", 3, "cannot read '/dev/zero': is not a regular file"},
      {"empty file to inspect", "inspect " + f("empty"), 4, "neither \"MZ\""},
      {"empty stub", "build -o " + f("out.efi") + " --stub " + f("empty") + " --kernel " + f("orvane"), 3,
       "not a PE file: no \"MZ\" DOS header at offset 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = qvtest::run_command(env + "timeout 20 " + tool + " " + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out.efi")));
  }
}

// -o naming something the image must not replace: a FIFO or a device, a
// directory, or one of the build's own inputs (also through a link).
TEST_F(Qvimage, OutputThatMustNotBeReplacedIsRefused) {
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.file("dir"));
  // Another name for the same file. Comparing paths, even with links resolved, would not reveal
  // it; the identity of the file has to be compared.
  fs::create_hard_link(dir.file("vigil0"), dir.file("vigil0.hard"));
  fs::create_symlink(dir.file("root"), dir.file("root.sym"));
  // The contents before any attempt, compared after each case.
  const Bytes stub = read_bytes(dir.file("stub.efi")), vigil0 = read_bytes(dir.file("vigil0")),
              root = read_bytes(dir.file("root")), orvane = read_bytes(dir.file("orvane"));
  // In the last row the one-byte libc.so stands in as key and certificate and is neither. The
  // refusal of the output is still what must be reported, so that check has to come before the key
  // is found unusable.
  const struct {
    const char *what;
    std::string out, extra;
    std::string message;
  } cases[] = {
      {"FIFO", "fifo", "", "is not a regular file"},
      {"directory", "dir", "", "is a directory"},
      {"the stub", "stub.efi", "", "it is the input '" + dir.file("stub.efi") + "' (the loader stub)"},
      {"a module", "orvane", "", "it is the input '" + dir.file("orvane") + "' (a module)"},
      {"a hard link to a module", "vigil0.hard", "", "(a module)"},
      {"a symbolic link to a module", "root.sym", "", "(a module)"},
      {"a module, signed build", "orvane", " --key " + f("libc.so") + " --cert " + f("libc.so"), "(a module)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The time limit is there for the FIFO: opening one for writing blocks while it has no reader.
    auto r = qvtest::run_command(env + "timeout 20 " + tool + " build -o " + f(c.out) + who + " --stub " +
                                 f("stub.efi") + " " + standard_modules() + c.extra);
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // All targets are looked at after each case, not just the one named by it, so damage to a
    // neighbouring input is noticed as well.
    EXPECT_EQ(fs::status(dir.file("fifo")).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_directory(dir.file("dir")));
    EXPECT_EQ(read_bytes(dir.file("stub.efi")), stub);
    EXPECT_EQ(read_bytes(dir.file("orvane")), orvane);
    EXPECT_EQ(read_bytes(dir.file("vigil0")), vigil0);
    EXPECT_EQ(read_bytes(dir.file("root")), root);
    // Writing by renaming would put a regular file in the link's place and leave root intact,
    // which the content check alone would not see.
    EXPECT_TRUE(fs::is_symlink(dir.file("root.sym")));
  }
  for (const auto &e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

// How a build's output comes to be: unnamed where the file system takes
// O_TMPFILE (these tests' folder does), else a named file beside it
// (QVIMAGE_NO_TMPFILE asks for that way here).
struct Output_way {
  const char *name;
  std::string env;
};
const Output_way output_ways[] = {{"unnamed", ""}, {"named", "QVIMAGE_NO_TMPFILE=1 "}};

// Starts cmd in a shell with the default disposition for every signal,
// none blocked, no core files and, if given, a file size limit.
pid_t start_shell(const std::string &cmd, rlim_t file_size = RLIM_INFINITY) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0}, size{file_size, file_size};
    setrlimit(RLIMIT_CORE, &no_core);
    setrlimit(RLIMIT_FSIZE, &size);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
    _exit(127);
  }
  return pid;
}

// Whether pid writes into dir: a file there (the named way), or a file it
// holds open there (the unnamed way's shows as "DIR/#N (deleted)").
bool writing_into(pid_t pid, const std::string &dir) {
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) return true;
  std::error_code ec;
  for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code e;
    const fs::path target = fs::read_symlink(fd.path(), e);
    if (!e && target.string().rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

int wait_for(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// Whatever signal ends a build, it leaves neither output nor temporary
// file and ends by that signal, as it would have: every signal whose
// default action ends a program, either way of writing; SIGKILL too where
// the output is unnamed.
TEST_F(Qvimage, AnEndedBuildLeavesNothingBehind) {
  // A large sparse module: the build writes it for a while.
  { std::ofstream(dir.file("big")) << "x"; }
  fs::resize_file(dir.file("big"), uint64_t(512) << 20);
  const std::string o = dir.file("o");
  std::vector<int> sigs = {SIGHUP, SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,
                           SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGRTMIN, SIGSEGV, SIGABRT, SIGILL};
  for (const Output_way &way : output_ways) {
    std::vector<int> these = sigs;
#if defined(__SANITIZE_ADDRESS__)
    // In a sanitizer's build SIGSEGV is the sanitizer's: its report and exit.
    these.erase(std::find(these.begin(), these.end(), SIGSEGV));
#endif
    if (way.env.empty()) these.push_back(SIGKILL);
    for (int sig : these) {
      SCOPED_TRACE(std::string(way.name) + ": " + strsignal(sig));
      fs::remove_all(o);
      fs::create_directory(o);
      const std::string cmd = "exec env " + way.env + "SOURCE_DATE_EPOCH=1 " + tool + " build -o " + f("o/img.efi") +
                              who + " --stub " + f("stub.efi") + " --platform s32g " + standard_modules() + " --module " + f("big") +
                              " 2>/dev/null";
      pid_t pid = start_shell(cmd);
      ASSERT_GT(pid, 0);
      bool seen = false;
      for (int i = 0; i < 20000 && !seen; ++i)
        if (!(seen = writing_into(pid, o))) usleep(500);
      EXPECT_TRUE(seen);
      kill(pid, sig);
      const int st = wait_for(pid);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
      EXPECT_TRUE(fs::is_empty(o));
    }
  }
}

// A build past the file size limit (ulimit -f) says so and leaves
// nothing, where before SIGXFSZ ended it without a word.
TEST_F(Qvimage, ABuildPastTheFileSizeLimitSaysSoAndLeavesNothing) {
  { std::ofstream(dir.file("big")) << "x"; }
  fs::resize_file(dir.file("big"), uint64_t(8) << 20);
  const std::string o = dir.file("o");
  for (const Output_way &way : output_ways) {
    SCOPED_TRACE(way.name);
    fs::remove_all(o);
    fs::create_directory(o);
    const std::string cmd = "exec env " + way.env + "SOURCE_DATE_EPOCH=1 " + tool + " build -o " + f("o/img.efi") + who +
                            " --stub " + f("stub.efi") + " --platform s32g " + standard_modules() + " --module " + f("big") + " 2>" +
                            f("err");
    const int st = wait_for(start_shell(cmd, 1 << 20));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 6) << st;
    EXPECT_EQ(as_text(read_bytes(dir.file("err"))),
              "qvimage: error: cannot write '" + dir.file("o/img.efi") + "': File too large\n");
    EXPECT_TRUE(fs::is_empty(o));
  }
}

// An output that is replaced keeps its permission bits; a new one gets
// those of the umask.
TEST_F(Qvimage, ReplacingAnOutputKeepsItsPermissionBits) {
  const std::string out = dir.file("img.efi");
  for (const Output_way &way : output_ways) {
    for (mode_t mode : {0640, 0755, 0600, 0444}) {
      SCOPED_TRACE(std::string(way.name) + " " + std::to_string(mode));
      write_bytes(out, {1, 2, 3});
      ASSERT_EQ(chmod(out.c_str(), mode), 0);
      auto r = qvtest::run_command(way.env + env + tool + " build -o " + f("img.efi") + who + " --stub " +
                                   f("stub.efi") + " " + standard_modules());
      ASSERT_EQ(r.exit_code, 0) << r.err;
      struct stat st;
      ASSERT_EQ(stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_GT(st.st_size, 3);
    }
    SCOPED_TRACE(std::string(way.name) + " new");
    fs::remove(out);
    auto r = qvtest::run_command("umask 027; " + way.env + env + tool + " build -o " + f("img.efi") + who +
                                 " --stub " + f("stub.efi") + " --platform s32g " + standard_modules());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  for (const auto &e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

// An extract that runs out of room takes back what it wrote and says so;
// a file it wrote over an earlier one of the same name it names instead.
TEST_F(Qvimage, AnExtractOutOfRoomTakesBackWhatItWrote) {
  { std::ofstream(dir.file("big")) << "x"; }
  fs::resize_file(dir.file("big"), uint64_t(4) << 20);
  ASSERT_EQ(build_standard("img.efi", "--module " + f("big")).exit_code, 0);
  const std::string out = dir.file("out/sub");
  const std::string cmd = tool + " extract " + f("img.efi") + " -o " + f("out/sub") + " >/dev/null 2>" + f("err");
  const std::string written =
      out + "/orvane, " + out + "/vigil0, " + out + "/root, " + out + "/libc.so";
  // Into a new folder: nothing of the run is left, the folders neither.
  int st = wait_for(start_shell(cmd, 1 << 20));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 6) << st;
  EXPECT_EQ(as_text(read_bytes(dir.file("err"))),
            "qvimage: error: cannot write '" + out + "/big': File too large\n"
            "qvimage: extract: removed what it had written: " + written + "\n");
  EXPECT_FALSE(fs::exists(dir.file("out")));
  // Into a folder that holds a file of a module's name: that one stays.
  fs::create_directories(out);
  write_bytes(out + "/vigil0", {7});
  write_bytes(out + "/notes", {8});
  st = wait_for(start_shell(cmd, 1 << 20));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 6) << st;
  EXPECT_EQ(as_text(read_bytes(dir.file("err"))),
            "qvimage: error: cannot write '" + out + "/big': File too large\n"
            "qvimage: extract: removed what it had written: " + out + "/orvane, " + out + "/root, " + out +
                "/libc.so\n"
            "qvimage: extract: left " + out + "/vigil0 (written over a file of that name, whose bytes are gone)\n");
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes", "vigil0"}));
  EXPECT_EQ(read_bytes(out + "/vigil0"), read_bytes(dir.file("vigil0")));
}

// While the build runs on several threads, only its main thread takes the
// stop signals: the main thread blocks them while it creates the temporary
// output and records its name, and a worker taking one then would end the
// build with the temporary file left behind.
TEST_F(Qvimage, OnlyTheMainThreadTakesStopSignals) {
  // Four sparse modules on four threads: the build runs long enough to be
  // looked at, and writes little to the disk.
  { std::ofstream(dir.file("big")) << "x"; }
  fs::resize_file(dir.file("big"), uint64_t(64) << 20);
  std::string mods;
  // One file under four names: each module is read and summed on its own.
  for (int i = 0; i < 4; ++i) mods += " --module " + f("big") + " --name big" + std::to_string(i);
  // This child is not started through run_command, so its error output goes to a file, to be shown
  // if the build fails.
  const std::string cmd = "exec env SOURCE_DATE_EPOCH=1 " + tool + " build --jobs 4 -o " + f("img.efi") + who +
                          " --stub " + f("stub.efi") + " " + standard_modules() + mods + " 2>" + f("build.err");
  // The mask of signals blocked by a live thread, from its /proc status. A
  // thread that has ended, even while its status is being read, shows an
  // empty mask and "Threads: 0" (its signal state is gone, and both lines
  // come from it in one go): nothing to see there.
  const uint64_t none = ~uint64_t(0);
  auto blocked = [none](const fs::path &task) -> uint64_t {
    std::ifstream in(task / "status");
    uint64_t mask = none;
    bool live = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) live = std::stoul(line.substr(8)) > 0;
      // The value is hex without a prefix, after a tab that stoull skips.
      if (line.rfind("SigBlk:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
    }
    return live ? mask : none;
  };
  // Signal n is bit n - 1 in the mask: SIGHUP (1) gives 0x1, SIGINT (2) gives 0x2 and SIGTERM (15)
  // gives 0x4000, together 0x4003.
  const uint64_t stop = (uint64_t(1) << (SIGINT - 1)) | (uint64_t(1) << (SIGTERM - 1)) | (uint64_t(1) << (SIGHUP - 1));
  size_t workers_seen = 0;
  // A build may end before a look catches a worker (a fast machine): then
  // another build.
  for (int attempt = 0; attempt < 10 && workers_seen == 0; ++attempt) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Linux keeps one entry per thread here, named by thread ID. The main thread's ID equals the
    // process ID.
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    int st = 0;
    // With WNOHANG waitpid returns 0 while the build still runs. The loop ends once the child is
    // reaped, and st then holds its status.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      std::error_code ec;
      // With ec, a directory that cannot be opened gives an empty range instead of an exception.
      for (const auto &t : fs::directory_iterator(tasks, ec)) {
        if (t.path().filename() == std::to_string(pid)) continue;
        uint64_t mask = blocked(t.path());
        if (mask == none) continue;
        // Counts sightings, not threads: the same worker may be met on many rounds.
        ++workers_seen;
        // All three bits must be set. A thread inherits the mask of its creator, so the signals
        // have to be blocked before a worker is started; blocking them inside the worker would
        // leave a moment in which it could take one.
        EXPECT_EQ(mask & stop, stop) << "thread " << t.path().filename() << " takes stop signals";
      }
      usleep(200);
    }
    // The build must also succeed, otherwise the masks seen would say little about a normal run.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << ": " << as_text(read_bytes(dir.file("build.err")));
  }
  // If no worker was ever caught the checks above never ran, and the test must not pass on that.
  EXPECT_GT(workers_seen, 0u);
}

TEST_F(Qvimage, ExtractShortensVeryLongNames) {
  // 300 characters after the slash, more than the 255 bytes that common Linux file systems allow
  // in a file name.
  const std::string longname = "rom/" + std::string(300, 'n');
  auto b = build_standard("img.efi", "--module " + f("root") + " --name " + longname + " --module " + f("vigil0") +
                                         " --name " + longname);
  ASSERT_EQ(b.exit_code, 0) << b.err;
  auto x = qv("extract " + f("img.efi") + " -o " + f("out"));
  ASSERT_EQ(x.exit_code, 0) << x.err;
  // Directory order is unspecified, so the names are counted here and the two long ones are opened
  // by name below.
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir.file("out")))
    if (e.path().filename() != "manifest.toml") names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 6u);   // the modules, beside the manifest
  // The first 200 characters, a tilde and then the module's index. Both modules have the same
  // name, and the index keeps them apart: they are 4 and 5, after the four standard ones.
  const std::string cut = std::string(200, 'n') + "~";
  EXPECT_EQ(read_bytes(dir.file("out/" + cut + "4")), read_bytes(dir.file("root")));
  EXPECT_EQ(read_bytes(dir.file("out/" + cut + "5")), read_bytes(dir.file("vigil0")));
}

// With SOURCE_DATE_EPOCH the image says nothing about who built it where,
// unless told; without it the builder's identity goes in.
TEST_F(Qvimage, ReproducibleBuildsTakeNoIdentityFromTheEnvironment) {
  // Takes the variables as arguments for env, so that an option like -u fits in as well. Returns a
  // copy of the image attributes as inspect shows them.
  auto build = [&](const std::string &vars, const std::string &out, const std::string &opts) {
    auto r = qvtest::run_command("env " + vars + " " + tool + " build -o " + f(out) + " --stub " + f("stub.efi") +
                                 " " + standard_modules() + opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(qv("inspect --json " + f(out)).out)["image_attributes"];
  };
  auto a = build("SOURCE_DATE_EPOCH=1724518238 USER=alice LOGNAME=alice QVIMAGE_BUILDER_NAME=Alice", "a.efi", "");
  auto b = build("SOURCE_DATE_EPOCH=1724518238 USER=bob LOGNAME=bob QVIMAGE_BUILDER_NAME=Bob", "b.efi", "");
  // Two users with different names must get the same bytes.
  EXPECT_EQ(read_bytes(dir.file("a.efi")), read_bytes(dir.file("b.efi")));
  for (const char *k : {"qvi:creation-host", "qvi:creation-name", "qvi:creation-user", "qvi:modification-host",
                        "qvi:modification-name", "qvi:modification-user"})
    EXPECT_EQ(a[k], "") << k;
  auto given = build("SOURCE_DATE_EPOCH=1724518238 USER=bob", "c.efi", who);
  EXPECT_EQ(given["qvi:creation-user"], "u");
  EXPECT_EQ(given["qvi:creation-name"], "N");
  EXPECT_EQ(given["qvi:creation-host"], "h");
  // -u removes the variable even if the test itself was started with it set.
  auto now = build("-u SOURCE_DATE_EPOCH USER=carol QVIMAGE_BUILDER_NAME=Carol", "d.efi", "");
  EXPECT_EQ(now["qvi:creation-user"], "carol");
  EXPECT_EQ(now["qvi:creation-name"], "Carol");
  // The name of the machine is not known here, so the check is just that it is not the empty
  // string.
  EXPECT_NE(now["qvi:creation-host"], "");
}

// The replay written out here independently of the tool: PCR 9 over the
// module files in the block's order (kernel, root pager, root task, then
// the others), PCR 12 over the loader's and the modules' command lines.
TEST_F(Qvimage, PcrsPredictsTheLoadersMeasurements) {
  // libc.so comes first on the command line but must be measured last. Root gets an explicitly
  // empty command line, which has to stay empty and not fall back to the name, as vigil0's missing
  // one does.
  auto b = qv("build --stub " + f("stub.efi") + " -o " + f("img.efi") + who + " --module " + f("libc.so") +
              " --name rom/libc.so --kernel " + f("orvane") + " --cmdline 'orvane -serial_esc' --pager " +
              f("vigil0") + " --roottask " + f("root") + " --cmdline ''");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  // Digest of data under the bank's name. The buffer has room for the longest digest and is then
  // cut to the length OpenSSL reports.
  auto sha = [](const std::string &bank, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(bank.c_str()), nullptr);
    out.resize(n);
    return out;
  };
  auto hex = [](const Bytes &v) {
    std::string o;
    char x[3];
    for (uint8_t c : v) { std::snprintf(x, sizeof x, "%02x", c); o += x; }
    return o;
  };
  auto text = [](const std::string &t) { return Bytes(t.begin(), t.end()); };
  const std::vector<Bytes> contents = {read_bytes(dir.file("orvane")), read_bytes(dir.file("vigil0")),
                                       read_bytes(dir.file("root")), read_bytes(dir.file("libc.so"))};
  // The loader's own command line comes first, then those of the modules in the same order as the
  // contents above.
  const std::vector<Bytes> cmdlines = {text("bootstrap -modaddr 0x01100000"), text("orvane -serial_esc"),
                                       text("vigil0"), text(""), text("rom/libc.so")};

  auto r = qv("pcrs --json --bank sha256,sha1 " + f("img.efi"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto js = nlohmann::json::parse(r.out);
  for (const std::string bank : {"sha256", "sha1"}) {
    SCOPED_TRACE(bank);
    // A PCR starts as zeros of the digest's length. Hashing empty input is just a way to learn
    // that length: 32 bytes for sha256, 20 for sha1.
    Bytes pcr9(sha(bank, {}).size(), 0), pcr12 = pcr9;
    for (const Bytes &c : contents) {
      // The TPM extend operation: the new value is the hash of the old value followed by the
      // digest of the data. It depends on the order, so one swapped measurement changes the final
      // value.
      Bytes cat = pcr9, d = sha(bank, c);
      cat.insert(cat.end(), d.begin(), d.end());
      pcr9 = sha(bank, cat);
    }
    for (const Bytes &c : cmdlines) {
      Bytes cat = pcr12, d = sha(bank, c);
      cat.insert(cat.end(), d.begin(), d.end());
      pcr12 = sha(bank, cat);
    }
    EXPECT_EQ(js["pcrs"][bank]["9"], hex(pcr9));
    EXPECT_EQ(js["pcrs"][bank]["12"], hex(pcr12));
    EXPECT_EQ(js["pcr4_authenticode_digest"][bank], hex(pe::authenticode_digest(read_bytes(dir.file("img.efi")), bank)));
  }
  // Four events for the module contents, then five for the command lines.
  ASSERT_EQ(js["events"].size(), 9u);
  const char *names[] = {"orvane", "vigil0", "root", "rom/libc.so"};
  for (unsigned i = 0; i < 4; ++i) {
    const auto &e = js["events"][i];
    EXPECT_EQ(e["pcr"], 9);
    EXPECT_EQ(e["type"], "EV_EVENT_TAG");
    EXPECT_EQ(e["name"], names[i]);
    EXPECT_EQ(e["entry"], i);
    // entry is the place in the measuring order, module the index in the image. libc.so was given
    // first, so it is module 0 but entry 3, while orvane is entry 0 and module 1.
    EXPECT_EQ(e["module"], i == 3 ? 0 : i + 1);
    EXPECT_EQ(e["digests"]["sha256"], hex(sha("sha256", contents[i])));
    // tag "QVMD" (0x51564d44), the name's length, the name
    char tag[32];
    // Both numbers are 32-bit little-endian, so the tag's bytes appear reversed. The names are
    // shorter than 256, so one length byte and three zero bytes do: orvane begins 444d5651
    // 06000000.
    std::snprintf(tag, sizeof tag, "444d5651%02x000000", unsigned(strlen(names[i])));
    EXPECT_EQ(e["event_data"], tag + hex(text(names[i])));
  }
  for (unsigned i = 0; i < 5; ++i) {
    const auto &e = js["events"][4 + i];
    EXPECT_EQ(e["pcr"], 12);
    EXPECT_EQ(e["type"], "EV_IPL");
    EXPECT_EQ(e["subject"], i == 0 ? "loader_cmdline" : "cmdline");
    // Here the event data are the bare command line, with no tag, length or closing NUL; for root
    // they are empty.
    EXPECT_EQ(e["event_data"], hex(cmdlines[i]));
  }

  // A known bank beside it does not help: one unknown name makes the whole call a usage error.
  auto bad = qv("pcrs --bank sha256,md5 " + f("img.efi"));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("unknown PCR bank 'md5'"), std::string::npos) << bad.err;
  auto payload = qv("build --payload-only -o " + f("p.bin") + who + " " + standard_modules());
  ASSERT_EQ(payload.exit_code, 0) << payload.err;
  auto p = qv("pcrs --json " + f("p.bin"));
  ASSERT_EQ(p.exit_code, 0) << p.err;
  // A bare payload is no PE file, so there is no Authenticode digest to predict and the key is
  // left out.
  EXPECT_FALSE(nlohmann::json::parse(p.out).contains("pcr4_authenticode_digest"));
}

TEST_F(Qvimage, HelpListsTheExitCodes) {
  auto h = qv("build --help");
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.out.find("4 damaged image"), std::string::npos) << h.out;
  // An unknown command counts as a usage error, like a malformed option.
  EXPECT_EQ(qv("frobnicate").exit_code, 2);
}

} // namespace
