// The arm64 image header that qvimage lays over the DOS header of a loader
// file: the branch to the direct entry found by its marker, the fields an
// earlier boot stage reads, the EFI file left intact, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/pe_stub.h"

#include "formats/arm64_image.h"
#include "formats/format_error.h"
#include "formats/le.h"
#include "formats/pe_image.h"

namespace {

void put_marker(std::vector<uint8_t> &f, size_t at) {
  std::memcpy(&f[at], arm64img::entry_marker, arm64img::entry_marker_size);
}

// Where the branch in the second word goes, as the processor decodes it.
uint64_t branch_target(const std::vector<uint8_t> &f) {
  uint32_t insn = fmt::rd32(&f[arm64img::off_code1]);
  EXPECT_EQ(insn & 0xfc000000u, 0x14000000u) << "not a B instruction";
  int64_t imm = int64_t(insn & 0x03ffffffu);
  if (imm & 0x02000000) imm -= 0x04000000;
  return uint64_t(int64_t(arm64img::off_code1) + imm * 4);
}

TEST(Arm64_image, HeaderBranchesToTheDirectEntryAndKeepsTheEfiFile) {
  qvtest::Stub stub = qvtest::make_pe_stub();
  std::vector<uint8_t> f = stub.bytes;
  put_marker(f, 0x1100);
  f.resize(f.size() + 0x234, 0);   // a boot image behind, not page-sized
  uint32_t lfanew = fmt::rd32(&f[pe::dos_off_lfanew]);
  std::vector<uint8_t> before = f;

  arm64img::add_header(f, 0x200000);

  EXPECT_EQ(f[0], 'M');
  EXPECT_EQ(f[1], 'Z');
  EXPECT_EQ(fmt::rd32(&f[arm64img::off_code0]), 0x91005a4du);   // add x13, x18, #0x16
  EXPECT_EQ(branch_target(f), 0x1100u + 32);
  EXPECT_EQ(fmt::rd64(&f[arm64img::off_text_offset]), 0x200000u);
  EXPECT_EQ(fmt::rd64(&f[arm64img::off_image_size]), (f.size() + 0xfff) & ~size_t(0xfff));
  EXPECT_EQ(fmt::rd64(&f[arm64img::off_flags]), 0xau);
  EXPECT_EQ(std::memcmp(&f[arm64img::off_magic], "ARM\x64", 4), 0);
  EXPECT_EQ(fmt::rd32(&f[pe::dos_off_lfanew]), lfanew);
  EXPECT_TRUE(arm64img::has_header(f));
  EXPECT_FALSE(arm64img::has_header(before));

  // Only the header and the checksum changed; the checksum is right again.
  pe::Image img = pe::parse(f);
  size_t ck = img.opt_off + pe::opt_off_checksum;
  EXPECT_EQ(fmt::rd32(&f[ck]), pe::checksum(f, ck));
  for (size_t i = arm64img::header_size; i < f.size(); ++i) {
    if (i < ck || i >= ck + 4) {
      ASSERT_EQ(f[i], before[i]) << "byte " << i;
    }
  }

  // Building again over a finished image gives the same bytes.
  std::vector<uint8_t> again = f;
  arm64img::add_header(again, 0x200000);
  EXPECT_EQ(again, f);
}

TEST(Arm64_image, Refusals) {
  struct Case {
    const char *what;
    std::vector<size_t> markers;
    bool break_mz;
    uint64_t text_offset;
    const char *message_part;
  };
  const Case cases[] = {
    {"no marker", {}, false, 0, "no direct entry"},
    {"two markers", {0x1100, 0x1400}, false, 0, "2 times"},
    {"misaligned marker", {0x1102}, false, 0, "not 4-byte aligned"},
    {"no MZ", {0x1100}, true, 0, "MZ header"},
    {"text offset not page aligned", {0x1100}, false, 0x200800, "not 4 KiB aligned"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = qvtest::make_pe_stub().bytes;
    for (size_t m : c.markers) put_marker(f, m);
    if (c.break_mz) f[1] = 'X';
    std::vector<uint8_t> before = f;
    try {
      arm64img::add_header(f, c.text_offset);
      ADD_FAILURE() << "accepted";
    } catch (const bimg::Input_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(f, before) << "a refused file is left as it was";
  }
}

} // namespace
