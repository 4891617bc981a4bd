// qvimage reads a loader file as the firmware loads it: PE headers that a
// firmware would not start or would map wrongly are refused by build,
// fail verify and pcrs and are shown by inspect; and what the loader finds
// (modules, checksums, PCR values) is that of the image as loaded, where
// the file's bytes are not what the firmware puts in memory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/boot_image.h"
#include "formats/boot_image_parse.h"
#include "formats/le.h"
#include "formats/pe_image.h"
#include "tests/support/elf_writer.h"
#include "tests/support/pe_stub.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using bimg::hex;
using qvtest::read_bytes;
using qvtest::sh_quote;
using qvtest::write_bytes;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

using qvtest::contains;

class FirmwareView : public ::testing::Test {
protected:
  qvtest::Temp_dir dir;
  std::string tool = qvtest::tool_path("qvimage");

  void SetUp() override {
    write_bytes(dir.file("stub.efi"), qvtest::make_pe_stub().bytes);
    write_bytes(dir.file("orvane"), elfw::kernel_file(0x80400000, 0x2345, pattern(0x2345, 1)));
    write_bytes(dir.file("vigil0"), elfw::program_file(0x80600000, 0x1290, pattern(0x1290, 2)));
    write_bytes(dir.file("big"), pattern(0x3000, 3));
  }

  std::string f(const std::string &n) { return sh_quote(dir.file(n)); }
  qvtest::Run_result qv(const std::string &args) {
    return qvtest::run_command("SOURCE_DATE_EPOCH=1724518238 " + tool + " " + args);
  }
  // The big module last: its data end the payload.
  qvtest::Run_result build(const std::string &stub, const std::string &out) {
    return qv("build --stub " + f(stub) + " -o " + f(out) + " --build-host h --build-name N --build-user u" +
              " --kernel " + f("orvane") + " --pager " + f("vigil0") + " --module " + f("big") +
              " --name rom/big");
  }
};

// Where a damage goes, in the headers of the file it is applied to (the
// stub, or the image built on it, which has one section more).
struct Damage_case {
  const char *what;
  std::function<void(Bytes &, const pe::Image &)> damage;
  std::function<std::string(const pe::Image &)> says;                         // the refusal's message
  std::function<std::pair<std::string, uint64_t>(const pe::Image &)> field;   // its field and offset
  bool loads_structure = true;   // false: the file's structure is broken, nothing to inspect
};

uint64_t sec_field(const pe::Image &p, size_t i, unsigned off) { return p.sections[i].header_off + off; }
uint64_t opt_field(const pe::Image &p, unsigned off) { return p.opt_off + off; }

std::vector<Damage_case> damage_cases() {
  return {
      {"Machine", [](Bytes &b, auto &p) { fmt::wr16(&b[p.coff_off + pe::coff_off_machine], 0x8664); },
       [](auto &p) { return "PE machine 0x8664 at offset " + hex(p.coff_off) + " is not AArch64 (0xaa64)"; },
       [](auto &p) { return std::make_pair(std::string("Machine"), uint64_t(p.coff_off)); }},
      {"NumberOfSections 0", [](Bytes &b, auto &p) { fmt::wr16(&b[p.coff_off + pe::coff_off_nsections], 0); },
       [](auto &) { return std::string("PE file has no sections"); },
       [](auto &p) {
         return std::make_pair(std::string("NumberOfSections"),
                               uint64_t(p.coff_off + pe::coff_off_nsections));
       }},
      {"SizeOfHeaders short of the section table",
       [](Bytes &b, auto &p) { fmt::wr32(&b[opt_field(p, pe::opt_off_size_of_headers)], 0x100); },
       [](auto &p) {
         return "PE SizeOfHeaders 0x100 ends before the headers and the section table do (at " +
             hex(p.table_off + p.sections.size() * pe::section_header_size) +
             "): the firmware would not load them";
       },
       [](auto &p) {
         return std::make_pair(std::string("SizeOfHeaders"), opt_field(p, pe::opt_off_size_of_headers));
       }},
      {"SizeOfHeaders past the file",
       [](Bytes &b, auto &p) { fmt::wr32(&b[opt_field(p, pe::opt_off_size_of_headers)], 0x7fff0000); },
       [](auto &p) {
         return "PE SizeOfHeaders 0x7fff0000 at offset " + hex(opt_field(p, pe::opt_off_size_of_headers)) +
             " is larger than the file (size ";
       },
       [](auto &p) {
         return std::make_pair(std::string("SizeOfHeaders"), opt_field(p, pe::opt_off_size_of_headers));
       }},
      {"SizeOfHeaders past SizeOfImage",
       [](Bytes &b, auto &p) {
         fmt::wr32(&b[opt_field(p, pe::opt_off_size_of_headers)], 0x2000);
         fmt::wr32(&b[opt_field(p, pe::opt_off_size_of_image)], 0x1000);
       },
       [](auto &p) {
         return "PE SizeOfHeaders 0x2000 at offset " + hex(opt_field(p, pe::opt_off_size_of_headers)) +
             " exceeds SizeOfImage 0x1000";
       },
       [](auto &p) {
         return std::make_pair(std::string("SizeOfHeaders"), opt_field(p, pe::opt_off_size_of_headers));
       }},
      {".data VirtualSize 0", [](Bytes &b, auto &p) { fmt::wr32(&b[sec_field(p, 1, pe::sec_off_vsize)], 0); },
       [](auto &p) {
         return "PE section 1 \".data\" has VirtualSize 0 but " + hex(p.sections[1].raw_size) +
             " bytes of raw data: firmwares differ in what they load of it";
       },
       [](auto &p) {
         return std::make_pair(std::string("VirtualSize"), sec_field(p, 1, pe::sec_off_vsize));
       }},
      {"SizeOfImage short of the last section",
       [](Bytes &b, auto &p) {
         fmt::wr32(&b[opt_field(p, pe::opt_off_size_of_image)], p.sections.back().rva);
       },
       [](auto &p) {
         const pe::Section &s = p.sections.back();
         return "PE section " + std::to_string(p.sections.size() - 1) + " \"" + s.name + "\" [RVA " +
             hex(s.rva) + ", size " + hex(s.vsize) + "] lies outside SizeOfImage " + hex(s.rva);
       },
       [](auto &p) {
         return std::make_pair(std::string("section header"), uint64_t(p.sections.back().header_off));
       }},
      {"entry point in the data",
       [](Bytes &b, auto &p) { fmt::wr32(&b[opt_field(p, pe::opt_off_entry)], p.sections[1].rva); },
       [](auto &p) {
         return "PE AddressOfEntryPoint " + hex(p.sections[1].rva) +
             " lies in no executable section of the image (SizeOfImage " + hex(p.size_of_image) + ")";
       },
       [](auto &p) {
         return std::make_pair(std::string("AddressOfEntryPoint"), opt_field(p, pe::opt_off_entry));
       }},
      {"code not executable",
       [](Bytes &b, auto &p) {
         fmt::wr32(&b[sec_field(p, 0, pe::sec_off_flags)], pe::scn_code | pe::scn_read);
       },
       [](auto &p) {
         return "PE AddressOfEntryPoint " + hex(p.entry) + " lies in no executable section of the image";
       },
       [](auto &p) {
         return std::make_pair(std::string("AddressOfEntryPoint"), opt_field(p, pe::opt_off_entry));
       }},
      {"Subsystem 11", [](Bytes &b, auto &p) { fmt::wr16(&b[opt_field(p, pe::opt_off_subsystem)], 11); },
       [](auto &p) {
         return "PE Subsystem 11 at offset " + hex(opt_field(p, pe::opt_off_subsystem)) +
                " is not 10 (an EFI application): AAVMF does not start it";
       },
       [](auto &p) { return std::make_pair(std::string("Subsystem"), opt_field(p, pe::opt_off_subsystem)); }},
      {"the data executable, not writable",
       [](Bytes &b, auto &p) {
         fmt::wr32(&b[sec_field(p, 1, pe::sec_off_flags)], pe::scn_idata | pe::scn_read | pe::scn_exec);
       },
       [](auto &) {
         return std::string("PE section 1 \".data\" holds the image-info record (the loader's own data), which the "
                            "loader writes, but may be executed and not written (Characteristics 0x60000040)");
       },
       [](auto &p) { return std::make_pair(std::string("section header"), sec_field(p, 1, pe::sec_off_flags)); }},
      // The file's own structure: nothing a firmware or qvimage can read.
      {"raw data past the file",
       [](Bytes &b, auto &p) { fmt::wr32(&b[sec_field(p, 0, pe::sec_off_raw_ptr)], uint32_t(b.size())); },
       [](auto &) { return std::string("PE section 0 \".text\": raw data at file offset "); }, nullptr, false},
  };
}

// Each damage on the stub: build refuses it, naming the field (3, input);
// on an image built from the sound stub: verify and pcrs fail (4, damaged
// image) with the same words, and inspect (0) shows the fault beside what
// the image holds, as text and as JSON.
TEST_F(FirmwareView, HeadersNoFirmwareLoadsAreRefusedFailedAndShown) {
  const Bytes stub = read_bytes(dir.file("stub.efi"));
  ASSERT_EQ(build("stub.efi", "good.efi").exit_code, 0);
  const Bytes good = read_bytes(dir.file("good.efi"));
  const pe::Image stub_pe = pe::parse(stub), image_pe = pe::parse(good);
  for (const Damage_case &c : damage_cases()) {
    SCOPED_TRACE(c.what);
    Bytes s = stub;
    c.damage(s, stub_pe);
    write_bytes(dir.file("bad-stub.efi"), s);
    fs::remove(dir.file("out.efi"));
    const qvtest::Run_result b = build("bad-stub.efi", "out.efi");
    EXPECT_EQ(b.exit_code, 3) << b.err;
    EXPECT_TRUE(contains(b.err, "qvimage: error: loader stub: " + c.says(stub_pe))) << b.err;
    EXPECT_FALSE(fs::exists(dir.file("out.efi")));

    Bytes img = good;
    c.damage(img, image_pe);
    const std::string bad = dir.file("bad.efi");
    write_bytes(bad, img);
    const std::string says = c.says(image_pe);
    for (const char *cmd : {"verify", "pcrs"}) {
      const qvtest::Run_result r = qv(std::string(cmd) + " " + f("bad.efi"));
      EXPECT_EQ(r.exit_code, 4) << cmd << ": " << r.err;
      EXPECT_TRUE(contains(r.err, "qvimage: error: damaged image '" + bad + "': " + says))
          << cmd << ": " << r.err;
      const qvtest::Run_result j = qv(std::string(cmd) + " --json " + f("bad.efi"));
      EXPECT_EQ(j.exit_code, 4) << cmd;
      const nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << cmd << ": " << j.out;
      EXPECT_EQ(doc["ok"], false);
      EXPECT_TRUE(doc["error"].is_string() && contains(doc["error"], says)) << cmd << ": " << j.out;
    }
    const qvtest::Run_result text = qv("inspect " + f("bad.efi")),
                             json = qv("inspect --json " + f("bad.efi"));
    if (!c.loads_structure) {
      EXPECT_EQ(text.exit_code, 4) << text.err;
      EXPECT_TRUE(contains(text.err, says)) << text.err;
      continue;
    }
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "\n  firmware:  NOT LOADABLE: " + says)) << text.out;
    // What it holds is still shown: the modules, by name.
    EXPECT_TRUE(contains(text.out, "rom/big")) << text.out;
    EXPECT_EQ(json.exit_code, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    const nlohmann::json &e = doc["load_error"];
    ASSERT_TRUE(e.is_object()) << json.out;
    EXPECT_TRUE(contains(e["error"], says)) << json.out;
    const auto [field, offset] = c.field(image_pe);
    EXPECT_EQ(e["field"], field);
    EXPECT_EQ(e["offset"], hex(offset));
    EXPECT_EQ(doc["modules"].size(), 3u);
  }
  // The sound image: nothing to show.
  const qvtest::Run_result ok = qv("inspect --json " + f("good.efi"));
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(nlohmann::json::parse(ok.out)["load_error"].is_null()) << ok.out;
  EXPECT_FALSE(contains(qv("inspect " + f("good.efi")).out, "NOT LOADABLE"));
}

// FileAlignment is a field no firmware reads (AAVMF and U-Boot start files
// with 0, 0x300 or 0x1200 there): an image carrying such a value verifies
// and shows no fault; only build, which must place a new section by it,
// refuses such a stub, naming the field.
TEST_F(FirmwareView, FileAlignmentIsNoFaultOfALoadedImage) {
  const Bytes stub = read_bytes(dir.file("stub.efi"));
  ASSERT_EQ(build("stub.efi", "good.efi").exit_code, 0);
  const Bytes good = read_bytes(dir.file("good.efi"));
  const pe::Image stub_pe = pe::parse(stub), image_pe = pe::parse(good);
  for (uint32_t align : {0u, 0x300u, 0x1200u}) {
    SCOPED_TRACE(hex(align));
    Bytes img = good;
    fmt::wr32(&img[opt_field(image_pe, pe::opt_off_file_align)], align);
    write_bytes(dir.file("odd.efi"), img);
    const qvtest::Run_result v = qv("verify " + f("odd.efi"));
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    const qvtest::Run_result i = qv("inspect " + f("odd.efi"));
    EXPECT_EQ(i.exit_code, 0) << i.err;
    EXPECT_FALSE(contains(i.out, "NOT LOADABLE")) << i.out;

    Bytes s = stub;
    fmt::wr32(&s[opt_field(stub_pe, pe::opt_off_file_align)], align);
    write_bytes(dir.file("odd-stub.efi"), s);
    fs::remove(dir.file("out.efi"));
    const qvtest::Run_result b = build("odd-stub.efi", "out.efi");
    EXPECT_EQ(b.exit_code, 3) << b.err;
    EXPECT_TRUE(contains(b.err, "qvimage: error: loader stub: PE FileAlignment " + hex(align) + " at offset " +
                                    hex(opt_field(stub_pe, pe::opt_off_file_align)) + " is not a power of two"))
        << b.err;
    EXPECT_FALSE(fs::exists(dir.file("out.efi")));
  }
}

// The payload section's SizeOfRawData cut below its VirtualSize: the
// firmware loads zeros behind the raw data. Where the file holds the
// module's bytes there, the file says one thing and the board sees another:
// a damaged image naming the module. Where the file holds zeros there, or
// ends with the raw data, the loader hands the kernel the big module with
// zeros at its end: verify says its checksum does not match, extract gives
// those bytes, and the PCR values are those of the zeros, in both files.
TEST_F(FirmwareView, ZerosBehindTheRawDataAreWhatTheLoaderReads) {
  ASSERT_EQ(build("stub.efi", "good.efi").exit_code, 0);
  Bytes img = read_bytes(dir.file("good.efi"));
  const pe::Image p = pe::parse(img);
  const pe::Section &payload = p.sections.back();
  ASSERT_EQ(payload.name, bimg::payload_section_name);
  const bimg::Parsed_image parsed = bimg::parse_image(img);
  const bimg::Parsed_module &big = parsed.modules.back();
  ASSERT_EQ(big.name, "rom/big");
  ASSERT_EQ(big.data + big.size, payload.rva + payload.vsize);
  // Raw data up to 0x800 bytes into the big module; the rest of it zero.
  const uint32_t cut = uint32_t(big.data + 0x800 - payload.raw_ptr);
  fmt::wr32(&img[payload.header_off + pe::sec_off_raw_size], cut);
  write_bytes(dir.file("cut.efi"), img);
  Bytes zeros = img;
  std::fill(zeros.begin() + payload.raw_ptr + cut, zeros.end(), 0);
  write_bytes(dir.file("zeros.efi"), zeros);
  zeros.resize(payload.raw_ptr + cut);
  write_bytes(dir.file("short.efi"), zeros);
  Bytes loaded_big = pattern(0x3000, 3);
  std::fill(loaded_big.begin() + 0x800, loaded_big.end(), 0);

  const std::string differs = "module 2: data offset at offset " + hex(big.record + bimg::rec_off_data) +
                              " names bytes beyond what the firmware loads of section '.qvimage' (up to file "
                              "offset " +
                              hex(payload.raw_ptr + cut) + ", its SizeOfRawData)";
  for (const char *cmd : {"verify", "pcrs", "inspect"}) {
    const qvtest::Run_result r = qv(std::string(cmd) + " " + f("cut.efi"));
    EXPECT_EQ(r.exit_code, 4) << cmd << ": " << r.err;
    EXPECT_TRUE(contains(r.err, differs)) << cmd << ": " << r.err;
  }
  for (const char *file : {"zeros.efi", "short.efi"}) {
    SCOPED_TRACE(file);
    const qvtest::Run_result v = qv("verify " + f(file));
    EXPECT_EQ(v.exit_code, 5) << v.out << v.err;
    EXPECT_TRUE(contains(v.out + v.err, "rom/big")) << v.out << v.err;
    fs::remove_all(dir.file("x"));
    const qvtest::Run_result x = qv("extract " + f(file) + " --module rom/big -o " + f("x"));
    ASSERT_EQ(x.exit_code, 0) << x.err;
    EXPECT_EQ(read_bytes(dir.file("x/big")), loaded_big);
  }
  const qvtest::Run_result pz = qv("pcrs --json " + f("zeros.efi")), ps = qv("pcrs --json " + f("short.efi")),
                           pg = qv("pcrs --json " + f("good.efi"));
  ASSERT_EQ(pz.exit_code, 0) << pz.err;
  ASSERT_EQ(ps.exit_code, 0) << ps.err;
  const nlohmann::json jz = nlohmann::json::parse(pz.out), js = nlohmann::json::parse(ps.out),
                       jg = nlohmann::json::parse(pg.out);
  EXPECT_EQ(js["pcrs"], jz["pcrs"]);
  EXPECT_NE(jz["pcrs"]["sha256"]["9"], jg["pcrs"]["sha256"]["9"]);
  EXPECT_EQ(jz["pcrs"]["sha256"]["12"], jg["pcrs"]["sha256"]["12"]);
}

}   // namespace
