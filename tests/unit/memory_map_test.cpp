// The memory map SVG as a document: the boxes in address order with their
// kinds, ranges and labels, the smallest range on top (info page and
// options record inside the kernel), free gaps, breaks only where a range
// is too long to draw to scale; and qvimage map from a saved report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_tool.h"
#include "tools/memory_map/memory_map_svg.h"

namespace {

using nlohmann::json;

// One drawn range, as boxes() reads it back from the SVG text. The addresses stay strings, so a
// test also fixes how they are written; broken tells whether the range was drawn with a break
// instead of to scale.
struct Box {
  std::string kind, begin, end, label;
  bool broken;
};

std::vector<Box> boxes(const std::string &svg) {
  std::vector<Box> out;
  // The pattern fixes the order of the attributes and, since a dot matches no line break, needs a
  // whole group on one line. The lazy (.*?) ends at the first closing tag, so a group nested
  // inside a range would cut its contents short.
  const std::regex g("<g class=\"range\" data-kind=\"([^\"]*)\" data-begin=\"([^\"]*)\" data-end=\"([^\"]*)\">"
                     "(.*?)</g>");
  const std::regex label("<text [^>]*class=\"label\">([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), g); it != std::sregex_iterator(); ++it) {
    const std::string inner = (*it)[4];
    std::smatch l;
    // The match keeps iterators into inner, which is why inner is a named string that outlives it.
    // Without a label the match is empty, its size is 0, and the box gets an empty label.
    std::regex_search(inner, l, label);
    out.push_back({(*it)[1], (*it)[2], (*it)[3], l.size() > 1 ? l[1].str() : "",
                   inner.find("class=\"break\"") != std::string::npos});
  }
  return out;
}

// The input mixes two ways to give an end: regions and RAM name their last byte, modules the byte
// after it, so end 0x41101388 is drawn as 0x41101387. The loader image has a size instead:
// 0x7c000000 + 0x50000 ends at 0x7c04ffff. The info page and the options record have only an
// address.
json report() {
  return json::parse(R"({
    "platform": "qemu-virt",
    "ram": [{"begin": "0x40000000", "end": "0x7fffffff", "name": "RAM", "type": "Ram"}],
    "regions": [
      {"begin": "0x40000000", "end": "0x40000fff", "type": "Root", "name": "mbi_rt", "raw_name": ".mbi_rt"},
      {"begin": "0x40200000", "end": "0x402060bf", "type": "Kern", "name": "orvane", "raw_name": "orvane"},
      {"begin": "0x44000000", "end": "0x4401ffff", "type": "Arch", "name": "efi_boot_services",
       "raw_name": ".efi_boot_services"}],
    "loader_image": {"load_address": "0x7c000000", "size": "0x50000"},
    "kip": [{"address": "0x40201000", "node": 0}],
    "kernel_options": [{"address": "0x40202000", "node": 0}],
    "mbi": {"address": "0x40000000", "mods_count": 2},
    "modules": [{"name": "rom/tkdata", "start": "0x41100000", "end": "0x41101388"}]
  })");
}

TEST(Memory_map, BoxesInAddressOrderWithTheSmallestRangeOnTop) {
  const std::string svg = qvmap::memory_map_svg(report());
  ASSERT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << svg.substr(0, 200);
  // The kernel region 0x40200000-0x402060bf comes out in two pieces, because the info page (0x1000
  // bytes) and the options record (0xc0 bytes) are cut out of it. The free boxes also fix where
  // breaks begin: the gap of 0x1ff000 bytes, just under 2 MiB, is drawn to scale, while the next
  // larger one, about 15 MiB, is broken.
  const std::vector<Box> want = {
      {"mbi", "0x40000000", "0x40000fff", "module information block (2 modules)", false},
      {"free", "0x40001000", "0x401fffff", "free RAM", false},
      {"kernel", "0x40200000", "0x40200fff", "orvane", false},
      {"kip", "0x40201000", "0x40201fff", "kernel info page, node 0", false},
      {"kopt", "0x40202000", "0x402020bf", "kernel options record, node 0", false},
      {"kernel", "0x402020c0", "0x402060bf", "orvane", false},
      {"free", "0x402060c0", "0x410fffff", "free RAM", true},
      {"module", "0x41100000", "0x41101387", "module rom/tkdata", false},
      {"free", "0x41101388", "0x43ffffff", "free RAM", true},
      {"firmware", "0x44000000", "0x4401ffff", "efi_boot_services", false},
      {"free", "0x44020000", "0x7bffffff", "free RAM", true},
      {"loader", "0x7c000000", "0x7c04ffff", "loader image (qvboot.efi with the boot image)", false},
      {"free", "0x7c050000", "0x7fffffff", "free RAM", true},
  };
  const std::vector<Box> got = boxes(svg);
  // Must be fatal, since the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size()) << svg;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].begin, want[i].begin);
    EXPECT_EQ(got[i].end, want[i].end);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].broken, want[i].broken);
  }
  EXPECT_NE(svg.find(">4.0 KiB</text>"), std::string::npos);
  // Only the options record is this small: 0x402020bf - 0x40202000 + 1 = 0xc0 = 192.
  EXPECT_NE(svg.find(">192 bytes</text>"), std::string::npos);
}

TEST(Memory_map, QvimageMapDrawsASavedReport) {
  qvtest::Temp_dir dir;
  const std::string tool = qvtest::tool_path("qvimage");
  qvtest::write_bytes(dir.file("r.json"), [] {
    std::string t = report().dump();
    return std::vector<uint8_t>(t.begin(), t.end());
  }());
  auto r = qvtest::run_command(tool + " map " + qvtest::sh_quote(dir.file("r.json")) + " -o " +
                               qvtest::sh_quote(dir.file("m.svg")));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> svg = qvtest::read_bytes(dir.file("m.svg"));
  // The tool must write byte for byte what the library returns for the same report, so the drawing
  // may not depend on the time, the file name or the order of keys in the file.
  EXPECT_EQ(std::string(svg.begin(), svg.end()), qvmap::memory_map_svg(report()));

  // An empty object is valid JSON, so the failure comes from the check for the RAM list and not
  // from the parser.
  qvtest::write_bytes(dir.file("not.json"), {'{', '}'});
  auto bad = qvtest::run_command(tool + " map " + qvtest::sh_quote(dir.file("not.json")) + " -o " +
                                 qvtest::sh_quote(dir.file("n.svg")));
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_NE(bad.err.find("has no \"ram\" list (is it a qvsim report?)"), std::string::npos) << bad.err;
}

} // namespace
