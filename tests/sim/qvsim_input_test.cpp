// qvsim's handling of its input: numbers and escapes on the command line,
// PE images and raw payloads placed into simulated RAM as firmware would.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tools/qvexample/stub_pe.h"
#include "tools/qvsim/machine.h"
#include "tools/qvsim/pe_file.h"
#include "tools/qvsim/sim_options.h"
#include "port/host/sim.h"
#include "formats/boot_image.h"
#include "formats/format_error.h"
#include "formats/le.h"

using namespace qvsim;

// Checks the simulator's input side from text to memory: parsing numbers and escapes, finding the
// platform in an attribute block, validating PE files and placing images in simulated RAM. The
// table-driven tests compare a parsed value, or a refusal's text, field and offset, with what each
// row expects. The damage tests start from a sound stub PE and change little at a time, so that a
// refusal can be put down to that change. The placement tests share a fixture that sets up RAM
// first, then read back through port::phys_bytes what place_image left there.
TEST(QvsimNumbers, CSyntaxWithSuffixes) {
  struct Case { const char *text; bool suffix; bool ok; uint64_t value; };
  // A leading 0 means octal, so "010" is 8, and a suffix also scales hex: 0x100K is 0x100 * 1024 =
  // 0x40000. "0x400000000G" is 2^34 * 2^30 = 2^64, one more than uint64_t holds, so the overflow
  // comes from the suffix and not from the digits.
  const Case cases[] = {
      {"0x80000000", true, true, 0x80000000ull}, {"2G", true, true, 2ull << 30},
      {"512M", true, true, 512ull << 20},        {"64k", true, true, 64ull << 10},
      {"0x100K", true, true, 0x40000},           {"010", true, true, 8},
      {"0", true, true, 0},                      {"1G", false, false, 0},
      {"", true, false, 0},                      {"-1", true, false, 0},
      {"0x", true, false, 0},                    {"1T", true, false, 0},
      {"1KK", true, false, 0},                   {"99999999999999999999", true, false, 0},
      {"0x400000000G", true, false, 0},          {" 1", true, false, 0},
  };
  for (const Case &c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(parse_number(c.text, &v, c.suffix), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(QvsimKeys, CEscapes) {
  // at: where a refused escape starts in the text
  struct Case { const char *text; bool ok; std::string bytes; uint64_t at; };
  // Octal and hex escapes must fit one byte: \101 is 65, 'A', while \777 is 511 and \400 is 256.
  // In "ok\n\400" the refused backslash is the fifth character, hence offset 4. The "\0z" row
  // gives its length, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"x", true, "x", 0},
      {"a\\nb\\r", true, "a\nb\r", 0},
      {"\\x41\\101\\e\\\\", true, std::string("AA\x1b\\"), 0},
      {"\\0z", true, std::string("\0z", 2), 0},
      {"\\q", false, "", 0},
      {"abc\\", false, "", 3},
      {"\\xg", false, "", 0},
      {"\\777", false, "", 0},
      {"ok\\n\\400", false, "", 4},
  };
  for (const Case &c : cases) {
    if (c.ok) {
      EXPECT_EQ(decode_escapes(c.text), c.bytes) << c.text;
      continue;
    }
    // ADD_FAILURE only records the failure, so an escape wrongly accepted does not keep the
    // remaining rows from running.
    try {
      decode_escapes(c.text);
      ADD_FAILURE() << c.text << ": accepted";
    } catch (const bimg::Input_error &e) {
      // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind("--keys: ", 0), 0u) << c.text << ": " << e.what();
      EXPECT_EQ(e.field(), "--keys") << c.text;
      EXPECT_EQ(e.offset(), c.at) << c.text;
    }
  }
}

namespace {

// A payload: an attribute block with qvi:PT, the module header behind it.
std::vector<uint8_t> payload(const std::string &platform) {
  std::vector<uint8_t> p = {'A', 'T', 'T', 'R'};
  // one entry with one-byte lengths, one with two-byte lengths (0x85)
  const std::string k1 = "qvi:uefi", v1 = "y", k2 = "qvi:PT";
  p.push_back(0x80);
  p.push_back(uint8_t(k1.size()));
  p.push_back(uint8_t(v1.size()));
  p.insert(p.end(), k1.begin(), k1.end());
  p.insert(p.end(), v1.begin(), v1.end());
  p.push_back(0x85);
  // The second byte of each length is the high one, pushed as 0, so this builder holds only for
  // names and platforms shorter than 256 bytes.
  p.push_back(uint8_t(k2.size())); p.push_back(0);
  p.push_back(uint8_t(platform.size())); p.push_back(0);
  p.insert(p.end(), k2.begin(), k2.end());
  p.insert(p.end(), platform.begin(), platform.end());
  // A zero byte where the next entry's tag would stand ends the block.
  p.push_back(0);
  while (p.size() % 8) p.push_back(0);
  // The header starts at the next multiple of 8. For "s32g" the block with its end byte is exactly
  // 32 bytes, so hdr is 32; for "qemu-virt" it is 37, padded to 40.
  size_t hdr = p.size();
  p.resize(hdr + bimg::header_size, 0);
  memcpy(&p[hdr], bimg::header_marker, bimg::marker_size);
  // The offset counts from the header, not from the payload's start. It points right behind the
  // header, where the vector ends, so no records follow.
  fmt::wr64(&p[hdr + bimg::hdr_off_records], bimg::header_size);
  return p;
}

} // namespace

TEST(QvsimImage, PlatformAttribute) {
  EXPECT_EQ(image_platform(payload("qemu-virt"), true).value_or("?"), "qemu-virt");
  std::vector<uint8_t> none = {'A', 'T', 'T', 'R', 0};
  EXPECT_FALSE(image_platform(none, true).has_value());
  // a block cut inside an entry is not read past its end
  std::vector<uint8_t> cut = payload("s32g");
  // Twelve bytes hold "ATTR", the first entry's tag and two lengths, and only "qvi:u" of its
  // eight-byte name.
  cut.resize(12);
  EXPECT_FALSE(image_platform(cut, true).has_value());
}

TEST(QvsimImage, DamagedPeIsRejectedWithTheField) {
  const std::vector<uint8_t> good = qvexample::write_stub_pe();
  // The undamaged file must parse, or the refusals below would prove nothing about the damage.
  ASSERT_NO_THROW(parse_pe(good));
  struct Case { const char *what; void (*damage)(std::vector<uint8_t> &); const char *message; };
  // The PE signature is at 0x40, so Machine is at 0x44, the optional header at 0x58 and the
  // section table at 0x58 + 0xf0 = 0x148. Two section headers of 40 bytes end at 0x198, the figure
  // in the SizeOfHeaders message.
  const Case cases[] = {
      {"no MZ", [](std::vector<uint8_t> &f) { f[0] = 'X'; }, "\"MZ\""},
      {"lfanew past the end", [](std::vector<uint8_t> &f) { fmt::wr32(&f[0x3c], 0xfffff0); }, "\"PE\" signature"},
      {"x86-64 machine", [](std::vector<uint8_t> &f) { fmt::wr16(&f[0x44], 0x8664); }, "not AArch64"},
      {"PE32 optional header", [](std::vector<uint8_t> &f) { fmt::wr16(&f[0x58], 0x10b); }, "not PE32+"},
      {"section beyond SizeOfImage", [](std::vector<uint8_t> &f) { fmt::wr32(&f[0x58 + 56], 0x2000); }, "outside SizeOfImage"},
      {"raw data past the file", [](std::vector<uint8_t> &f) { f.resize(0x2800); }, "runs past the end of the file"},
      {"headers without the section table", [](std::vector<uint8_t> &f) { fmt::wr32(&f[0x58 + 60], 0x100); },
       "SizeOfHeaders 0x100 ends before the headers and the section table do (at 0x198)"},
      {"entry point in the data", [](std::vector<uint8_t> &f) { fmt::wr32(&f[0x58 + 16], 0x2000); },
       "AddressOfEntryPoint 0x2000 lies in no executable section"},
      {"code of VirtualSize 0", [](std::vector<uint8_t> &f) { fmt::wr32(&f[0x58 + 0xf0 + 8], 0); },
       "section 0 \".text\" has VirtualSize 0 but 0x1000 bytes of raw data"},
  };
  for (const Case &c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next.
    std::vector<uint8_t> f = good;
    c.damage(f);
    std::string err;
    try {
      parse_pe(f);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const bimg::Damaged_image &e) {
      err = e.what();
    }
    // If the file was accepted, err is still empty and this check fails as well.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
}

TEST(QvsimImage, DamagedPeErrorCarriesTheFieldAndItsOffset) {
  const std::vector<uint8_t> good = qvexample::write_stub_pe();
  struct Case { void (*damage)(std::vector<uint8_t> &); const char *field; uint64_t offset; };
  // The offset is where the faulty field lies in the file. For the signature that is the place the
  // word at 0x3c points to, 0xfffff0, not 0x3c itself.
  const Case cases[] = {
      {[](std::vector<uint8_t> &f) { f[0] = 'X'; }, "DOS header", 0},
      {[](std::vector<uint8_t> &f) { fmt::wr32(&f[0x3c], 0xfffff0); }, "PE signature", 0xfffff0},
      {[](std::vector<uint8_t> &f) { fmt::wr16(&f[0x44], 0x8664); }, "Machine", 0x44},
      {[](std::vector<uint8_t> &f) { fmt::wr16(&f[0x58], 0x10b); }, "optional header magic", 0x58},
      {[](std::vector<uint8_t> &f) { fmt::wr32(&f[0x58 + 60], 0); }, "SizeOfHeaders", 0x58 + 60},
      {[](std::vector<uint8_t> &f) { fmt::wr32(&f[0x58 + 16], 0x2000); }, "AddressOfEntryPoint", 0x58 + 16},
      {[](std::vector<uint8_t> &f) { fmt::wr32(&f[0x58 + 0xf0 + 8], 0); }, "VirtualSize", 0x58 + 0xf0 + 8},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> f = good;
    c.damage(f);
    try {
      parse_pe(f);
      ADD_FAILURE() << c.field << ": accepted";
    } catch (const bimg::Damaged_image &e) {
      EXPECT_EQ(e.field(), c.field) << e.what();
      EXPECT_EQ(e.offset(), c.offset) << e.what();
    }
  }
}

class QvsimPlace : public ::testing::Test {
protected:
  void SetUp() override {
    // The simulated RAM is no member of the fixture, so it is reset before this test's range is
    // added.
    sim::reset();
    // RAM runs from 0x80000000 up to 0x90000000, with the load address in its middle. A fatal
    // failure here makes gtest skip the test body.
    ASSERT_NO_THROW(sim::add_ram(0x80000000, 0x10000000));
    o.load_addr = 0x88000000;
  }
  Options o;
  Placed_image img;
};

// What place_image says when it refuses file ("" if it places it).
std::string refusal(const Options &o, const std::vector<uint8_t> &file) {
  try {
    place_image(o, file);
  } catch (const bimg::Input_error &e) {
    return e.what();
  }
  return "";
}

TEST_F(QvsimPlace, PeSectionsAtTheirRvas) {
  std::vector<uint8_t> f = qvexample::write_stub_pe();
  f[0x1000] = 0xc3;   // first byte of .text
  fmt::wr32(&f[0x2000 + bimg::info_off_processed], 7);
  // the file's .data is shorter than the section: the rest reads as zero
  constexpr unsigned data_section_header = 0x58 + 0xf0 + 40;
  fmt::wr32(&f[data_section_header + 16], 0x80);   // .data SizeOfRawData
  f[0x2080] = 0x55;                                // in the file, not in the section
  // Filling the RAM with 0xaa first shows that place_image itself clears the section's tail;
  // otherwise a zero there could be left from before.
  memset(port::phys_bytes(0x88002080), 0xaa, 16);
  ASSERT_NO_THROW(img = place_image(o, f));
  EXPECT_EQ(img.image_start, 0x88001000u);
  EXPECT_EQ(img.info_record, 0x88002000u);
  // The end follows the section's size in memory, not the 0x80 bytes the file now supplies.
  EXPECT_EQ(img.data_end, 0x88003000u);
  EXPECT_EQ(*port::phys_bytes(0x88001000), 0xc3);
  EXPECT_EQ(fmt::rd32(port::phys_bytes(0x88002000 + bimg::info_off_processed)), 7u);
  EXPECT_EQ(*port::phys_bytes(0x88002080), 0);
  EXPECT_EQ(memcmp(port::phys_bytes(0x88002000), bimg::info_marker, 32), 0);
}

TEST_F(QvsimPlace, PayloadBehindAMinimalLoaderImage) {
  o.payload = true;
  std::vector<uint8_t> p = payload("s32g");
  ASSERT_NO_THROW(img = place_image(o, p));
  const uint8_t *r = port::phys_bytes(img.info_record);
  EXPECT_EQ(memcmp(r, bimg::info_marker, 32), 0);
  // The record must already be marked as processed when the loader starts.
  EXPECT_NE(fmt::rd32(r + bimg::info_off_processed), 0u);
  EXPECT_EQ(fmt::rd64(r + bimg::info_off_base), 0u);   // as linked; the loader relocates
  uint64_t pay = fmt::rd64(r + bimg::info_off_payload);
  EXPECT_EQ(pay % 4096, 0u);
  EXPECT_EQ(img.data_end, img.load + pay);   // the payload lies behind the loader's data
  // Like the payload field, this is an offset from the load address, so img.load is added before
  // reading.
  uint64_t hdr = fmt::rd64(r + bimg::info_off_header);
  EXPECT_EQ(memcmp(port::phys_bytes(img.load + hdr), bimg::header_marker, 32), 0);
  EXPECT_EQ(memcmp(port::phys_bytes(img.load + pay), "ATTR", 4), 0);
}

TEST_F(QvsimPlace, BadPlacementsSayWhy) {
  std::vector<uint8_t> pe = qvexample::write_stub_pe();
  // Only 0x1000 bytes remain up to 0x90000000, while the image reaches 0x3000 beyond its load
  // address.
  o.load_addr = 0x8ffff000;   // runs past the end of RAM
  std::string err = refusal(o, pe);
  EXPECT_NE(err.find("does not fit"), std::string::npos) << err;
  // With the address valid again, the next refusals can only come from the file's contents.
  o.load_addr = 0x88000000;
  std::vector<uint8_t> two = pe;
  // The stub's own marker is at 0x2000, so this makes a second one in the same section.
  memcpy(&two[0x2100], bimg::info_marker, 32);
  err = refusal(o, two);
  EXPECT_NE(err.find("more than one"), std::string::npos) << err;
  std::vector<uint8_t> none = pe;
  // One changed byte spoils the only marker.
  none[0x2000] = 'x';
  err = refusal(o, none);
  EXPECT_NE(err.find("no image-info record"), std::string::npos) << err;
  o.payload = true;
  // The block is empty and padded to 8 bytes; the 'x' stands where the module header would begin.
  std::vector<uint8_t> nohdr = {'A', 'T', 'T', 'R', 0, 0, 0, 0, 'x'};
  err = refusal(o, nohdr);
  EXPECT_NE(err.find("no module header"), std::string::npos) << err;
}

// A damaged PE is refused in the image's name as the command line gave it,
// and the field at fault and its offset come along.
TEST_F(QvsimPlace, DamagedPeNamesTheImageTheFieldAndItsOffset) {
  std::vector<uint8_t> pe = qvexample::write_stub_pe();
  fmt::wr16(&pe[0x44], 0x8664);   // Machine: x86-64
  // The bytes are passed in directly; this name is there for the message to begin with.
  o.image = "vigil0.efi";
  try {
    place_image(o, pe);
    ADD_FAILURE() << "accepted";
  } catch (const bimg::Input_error &e) {
    EXPECT_EQ(std::string(e.what()).rfind("vigil0.efi: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("not AArch64"), std::string::npos) << e.what();
    // Field and offset must be the ones parse_pe reports for the same damage, although the message
    // now begins with the image's name.
    EXPECT_EQ(e.field(), "Machine");
    EXPECT_EQ(e.offset(), 0x44u);
  }
}
