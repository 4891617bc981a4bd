/*
 * Draws a report as one SVG string in three stages. It first gathers inclusive address ranges from
 * the report's lists, with the RAM banks kept apart as a background. It then cuts the address line
 * at the range boundaries and gives each piece between the lowest and highest bank address to the
 * smallest range covering it, else to a bank, else to a gap. Last, it emits one row per merged
 * piece from top to bottom. The pieces point into the range lists, so those must be complete
 * before the cutting starts.
 */
#include "memory_map_svg.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace qvmap {

namespace {

using nlohmann::json;

// The inclusive end lets a range reach the last 64-bit address, where an exclusive end would wrap
// to 0.
struct Range {
  uint64_t begin, last;   // inclusive
  std::string kind;       // class of the box: ram, firmware, loader, kernel, ...
  std::string label;
};

// Base 0 lets the prefix choose the radix, so "0x1000" and "4096" give the same value. A negative
// or fractional number throws, and so does a string that does not start with a number.
uint64_t num(const json &v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
  throw std::invalid_argument("report: expected an address, got " + v.dump());
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// GiB is used only for whole multiples, so nothing is rounded away there: 2 GiB prints as "2 GiB",
// but 1.5 GiB as "1536.0 MiB".
std::string size_text(uint64_t n) {
  char b[32];
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) std::snprintf(b, sizeof b, "%llu GiB", (unsigned long long)(n >> 30));
  else if (n >= (1ull << 20)) std::snprintf(b, sizeof b, "%.1f MiB", double(n) / (1 << 20));
  else if (n >= 1024) std::snprintf(b, sizeof b, "%.1f KiB", double(n) / 1024);
  else std::snprintf(b, sizeof b, "%llu bytes", (unsigned long long)n);
  return b;
}

// One pass over the input, so the ampersand of an entity just written is not escaped again. It
// works on bytes: a two-byte UTF-8 character becomes two question marks.
std::string esc(const std::string &s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else if (c < 0x20 || c >= 0x7f) o += '?';
    else o += char(c);
  }
  return o;
}

// A region of the loader's list by its type and name.
std::string region_kind(const json &r) {
  // The name is tested before the type: a region of type "Arch" named ".efi_x" is firmware, not
  // reserved. The raw name wins over the display name if the report has both.
  const std::string type = r.value("type", ""), name = r.value("raw_name", r.value("name", ""));
  if (name.rfind(".efi", 0) == 0 || name.rfind("efi_", 0) == 0) return "firmware";
  if (name == ".mbi_rt" || name == "mbi_rt") return "mbi";
  if (type == "Kern") return "kernel";
  if (type == "Vigil0") return "pager";
  if (type == "Root") return name.find("Module") != std::string::npos ? "module" : "task";
  if (type == "Arch") return "reserved";
  if (type == "Boot") return "loader";
  return "other";
}

// The keys must match the kinds set by region_kind and memory_map_svg; a kind without an entry is
// drawn in the grey of "other".
const std::map<std::string, std::string> colours = {
    {"free", "#f3f3f3"},     {"firmware", "#f4c7c3"}, {"reserved", "#ead1dc"}, {"loader", "#c9daf8"},
    {"kernel", "#b6d7a8"},   {"pager", "#ffe599"},    {"task", "#d9d2e9"},     {"module", "#fce5cd"},
    {"mbi", "#a2c4c9"},      {"kip", "#6aa84f"},      {"kopt", "#93c47d"},     {"other", "#dddddd"},
    {"no RAM", "#ffffff"},
};

// Smaller ranges sit on top: the row of an address belongs to the smallest
// range holding it.
struct Piece {
  uint64_t begin, last;
  // Points into ranges or banks, or at no_ram; comparing this pointer also decides which
  // neighbours merge.
  const Range *r;
};

} // namespace

std::string memory_map_svg(const json &report) {
  if (!report.contains("ram") || !report["ram"].is_array())
    throw std::invalid_argument("the report has no \"ram\" list (is it a qvsim report?)");
  std::vector<Range> ranges;
  std::vector<Range> banks;
  for (const json &b : report["ram"])
    banks.push_back({num(b["begin"]), num(b["end"]), "free", "free RAM"});
  for (const json &r : report.value("regions", json::array())) {
    const uint64_t b = num(r["begin"]), e = num(r["end"]);
    // Region ends are inclusive, so equal bounds are a one-byte region and only a reversed pair is
    // dropped.
    if (e < b) continue;
    std::string name = r.value("name", "");
    ranges.push_back({b, e, region_kind(r), name.empty() ? r.value("type", "?") : name});
  }
  if (report.contains("loader_image") && report["loader_image"].is_object()) {
    const json &l = report["loader_image"];
    const uint64_t b = num(l["load_address"]), n = num(l["size"]);
    // An empty image is left out, as its inclusive end would fall before its begin.
    if (n) ranges.push_back({b, b + n - 1, "loader", "loader image (qvboot.efi with the boot image)"});
  }
  for (const json &k : report.value("kip", json::array()))
    ranges.push_back({num(k["address"]), num(k["address"]) + 4095, "kip",
                      "kernel info page, node " + std::to_string(k.value("node", 0))});
  for (const json &o : report.value("kernel_options", json::array()))
    ranges.push_back({num(o["address"]), num(o["address"]) + 191, "kopt",
                      "kernel options record, node " + std::to_string(o.value("node", 0))});
  if (report.contains("mbi") && report["mbi"].is_object())
    for (Range &r : ranges)
      if (r.kind == "mbi") r.label = "module information block (" + std::to_string(report["mbi"].value("mods_count", 0)) + " modules)";
  for (const json &m : report.value("modules", json::array())) {
    // Here the end is exclusive, unlike in the regions: start 0x1000 and end 0x3000 become 0x1000
    // to 0x2fff, and an empty module gets no range.
    const uint64_t b = num(m["start"]), e = num(m["end"]);
    // Kernel, root pager and root task files are released once loaded.
    const unsigned kind = m.value("kind", 0u);
    const std::string name = m.value("name", std::string("?"));
    if (e > b)
      ranges.push_back({b, e - 1, "module",
                        kind >= 1 && kind <= 3 ? "file of " + name + " (free once loaded)" : "module " + name});
  }

  // Elementary pieces between every boundary, inside RAM or between banks.
  std::set<uint64_t> cuts;
  // A cut is the first address of a new piece, so a range adds its begin and the address after its
  // last. At the top of the address space the latter would wrap to 0 and add a false cut, so it is
  // left out.
  for (const Range &b : banks) { cuts.insert(b.begin); if (b.last != ~0ull) cuts.insert(b.last + 1); }
  for (const Range &r : ranges) { cuts.insert(r.begin); if (r.last != ~0ull) cuts.insert(r.last + 1); }
  std::vector<uint64_t> c(cuts.begin(), cuts.end());
  // These bounds clip the drawing: what lies below the lowest bank or above the highest gets no
  // row.
  const uint64_t lo = banks.empty() ? 0 : std::min_element(banks.begin(), banks.end(), [](auto &a, auto &b) { return a.begin < b.begin; })->begin;
  const uint64_t hi = banks.empty() ? 0 : std::max_element(banks.begin(), banks.end(), [](auto &a, auto &b) { return a.last < b.last; })->last;
  const Range no_ram{0, 0, "no RAM", "no RAM"};
  std::vector<Piece> pieces;
  for (size_t i = 0; i < c.size(); ++i) {
    // The final cut has no successor. It normally lies behind hi and is skipped; if hi is the last
    // 64-bit address, it starts a real piece that ends at hi.
    const uint64_t b = c[i], last = i + 1 < c.size() ? c[i + 1] - 1 : hi;
    if (b < lo || b > hi || last < b) continue;
    // With cuts on the boundaries, a range covers a piece wholly or not at all. A 4 KiB info page
    // in the middle of a 64 KiB region thus splits it into two rows around its own. On equal sizes
    // the range added first stays, so a region wins over a module of the same extent.
    const Range *best = nullptr;
    for (const Range &r : ranges)
      if (r.begin <= b && last <= r.last && (!best || r.last - r.begin < best->last - best->begin)) best = &r;
    if (!best)
      for (const Range &r : banks)
        if (r.begin <= b && last <= r.last) best = &r;
    // Gaps share the one no_ram object, so a gap split by cuts still merges into one row below.
    if (!best) best = &no_ram;
    // Neighbours of the same range are one row.
    if (!pieces.empty() && pieces.back().r == best && pieces.back().last + 1 == b) pieces.back().last = last;
    else pieces.push_back({b, last, best});
  }

  // Rows: 64 KiB per pixel, at least 20 px, at most 120 px; a range that
  // would be taller is drawn broken.
  constexpr double bytes_per_px = 65536;
  // A 4 MiB piece is 64 px high, a 4 KiB one is raised to 20 px, and one above 7.5 MiB is held at
  // 120 px and marked as broken.
  constexpr int min_h = 20, max_h = 120, width = 960, box_x = 150, box_w = 320;
  std::string rows;
  int y = 40;
  for (const Piece &p : pieces) {
    const uint64_t size = p.last - p.begin + 1;
    const double scaled = double(size) / bytes_per_px;
    const bool broken = scaled > max_h;
    const int h = std::max(min_h, std::min(max_h, int(scaled)));
    const std::string col = colours.count(p.r->kind) ? colours.at(p.r->kind) : "#dddddd";
    // The label is cut to 200 bytes before escaping, so no entity is split. Escaping makes at most
    // six characters of a byte, 1200 in all, which leaves room for the markup.
    char buf[2048];
    std::snprintf(buf, sizeof buf,
                  "<g class=\"range\" data-kind=\"%s\" data-begin=\"%s\" data-end=\"%s\">"
                  "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" stroke=\"#555\"/>"
                  "<text x=\"%d\" y=\"%d\" class=\"addr\">%s</text>"
                  "<text x=\"%d\" y=\"%d\" class=\"label\">%s</text>",
                  esc(p.r->kind).c_str(), hex(p.begin).c_str(), hex(p.last).c_str(), box_x, y, box_w, h,
                  col.c_str(), box_x - 8, y + 14, hex(p.begin).c_str(), box_x + box_w + 12, y + 14,
                  esc(p.r->label.substr(0, 200)).c_str());
    // The group stays open so that the size text and the zigzag land inside it.
    rows += buf;
    // The size inside the box.
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" class=\"size\">%s%s</text>", box_x + 10, y + 14,
                  size_text(size).c_str(), broken ? " (drawn shorter)" : "");
    rows += buf;
    if (broken) {
      // A zigzag across the middle: the range goes on far longer than drawn.
      const int m = y + h / 2;
      std::snprintf(buf, sizeof buf,
                    "<polyline class=\"break\" points=\"%d,%d %d,%d %d,%d %d,%d %d,%d\" fill=\"none\" "
                    "stroke=\"#555\" stroke-width=\"1.5\"/>",
                    box_x - 6, m, box_x + box_w / 4, m - 6, box_x + box_w / 2, m + 6, box_x + 3 * box_w / 4,
                    m - 6, box_x + box_w + 6, m);
      rows += buf;
    }
    rows += "</g>\n";
    y += h;
  }
  // Built last because the height is known only once the rows are placed: y then holds the bottom
  // of the last one.
  char head[512];
  std::snprintf(head, sizeof head,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"monospace\" "
                "font-size=\"12\">\n<title>physical memory after the hand-off (%s)</title>\n"
                "<style>.addr{text-anchor:end}.label{font-weight:bold}.size{fill:#333}</style>\n"
                "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
                "<text x=\"%d\" y=\"24\" font-size=\"15\">physical memory after the hand-off: %s</text>\n",
                width, y + 20, esc(report.value("platform", "?")).c_str(), box_x,
                esc(report.value("platform", "?")).c_str());
  return std::string(head) + rows + "</svg>\n";
}

} // namespace qvmap
