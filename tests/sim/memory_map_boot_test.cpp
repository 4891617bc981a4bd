// qvsim --map draws the boot it ran: the boxes cover RAM whole, in address
// order, without overlaps, and show what the kernel was handed.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/sim/boot_runner.h"

namespace {

// Boots an image with a device tree, has qvsim write its map as SVG and reads the boxes back from
// their data attributes. A running address, carried from box to box, ties the drawing to the RAM
// bounds in the report of the same run.
TEST(MemoryMap, QvsimDrawsTheBootItRan) {
  const std::string svg_file = boot::scratch("map.svg");
  boot::Result r = boot::qvsim({boot::image(), "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr, "--map",
                                svg_file});
  ASSERT_EQ(r.status, 0) << r.errors;
  std::stringstream s;
  s << std::ifstream(svg_file).rdbuf();
  const std::string svg = s.str();
  ASSERT_EQ(svg.rfind("<svg ", 0), 0u);

  const std::regex g("data-kind=\"([^\"]*)\" data-begin=\"(0x[0-9a-f]+)\" data-end=\"(0x[0-9a-f]+)\"");
  // Address the next box must start at. Starting from the first bank and ending at the last one's
  // end holds as long as the banks are contiguous.
  uint64_t next = boot::num(r.report["ram"][0]["begin"]);
  std::string kinds;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), g); it != std::sregex_iterator(); ++it) {
    const uint64_t b = std::stoull((*it)[2], nullptr, 16), e = std::stoull((*it)[3], nullptr, 16);
    EXPECT_EQ(b, next) << "a gap or an overlap before " << (*it)[2];
    EXPECT_LE(b, e);
    // Box ends are inclusive, hence the + 1 here and the - 1 in the final comparison.
    next = e + 1;
    // The trailing space ends each kind, so a search for "kip " cannot match a longer kind that
    // merely starts with it.
    kinds += (*it)[1].str() + " ";
  }
  EXPECT_EQ(next - 1, boot::num(r.report["ram"].back()["end"]));
  for (const char *k : {"kernel ", "kip ", "kopt ", "pager ", "task ", "mbi ", "module ", "free "})
    EXPECT_NE(kinds.find(k), std::string::npos) << k << " in " << kinds;
  EXPECT_NE(svg.find(">kernel info page, node 0</text>"), std::string::npos);
}

} // namespace
