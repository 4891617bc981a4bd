// The variable store's file: one JSON document,
//   {"variables": [{"guid": "...", "name": "...", "attributes": 7, "data": "hex"}]}
// with the GUID in its registry form, the name as UTF-8 and the data as
// lower-case hexadecimal digits.
#include "tools/qvsim/variable_store.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "formats/boot_tries.h"
#include "formats/format_error.h"
#include "port/host/sim.h"
#include "tools/printable_text.h"

namespace qvsim {

namespace {

using nlohmann::json;

// Bit 0 of the attributes, as UEFI defines it. The 7 in the example above has it set, so that
// variable is saved; one with 6 is not.
constexpr uint32_t non_volatile = 1;

// Always throws, so the callers go on after a failed test without a return or an else.
[[noreturn]] void refuse(const std::string &path, const std::string &why) {
  throw bimg::Input_error("--vars " + path + ": " + why, "--vars");
}

// The registry form of a GUID: its first three fields little-endian.
std::string guid_text(const port::fw::Guid &g) {
  // Reverses the bytes within the first 4, 2 and 2 and keeps the last 8: bytes 00 01 02 03 print
  // as 03020100. The table is its own inverse, which is why parse_guid uses the same one.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s;
  char b[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    snprintf(b, sizeof b, "%02x", g.bytes[order[i]]);
    s += b;
  }
  return s;
}

// Dashes and digits are checked by position and the length last. 36 characters less 4 dashes leave
// exactly the 32 digits converted below, so substr and stoul cannot fail there. *g is untouched on
// failure.
bool parse_guid(const std::string &s, port::fw::Guid *g) {
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string hex;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (s[i] == '-')) return false;
    if (!dash_here) {
      if (!isxdigit((unsigned char)s[i])) return false;
      hex += s[i];
    }
  }
  if (s.size() != 36) return false;
  for (int i = 0; i < 16; ++i)
    g->bytes[order[i]] = uint8_t(std::stoul(hex.substr(2 * size_t(i), 2), nullptr, 16));
  return true;
}

// UCS-2 to UTF-8 and back (the store's names are of the basic plane).
std::string utf8(const std::u16string &s) {
  std::string o;
  for (char16_t c : s) {
    if (c < 0x80) {
      o += char(c);
    } else if (c < 0x800) {
      // The low 6 bits go into the last byte and the rest into the lead byte: U+00E9 becomes 0xc3
      // 0xa9, as 0xe9 >> 6 is 3 and 0xe9 & 0x3f is 0x29.
      o += char(0xc0 | (c >> 6));
      o += char(0x80 | (c & 0x3f));
    } else {
      o += char(0xe0 | (c >> 12));
      o += char(0x80 | ((c >> 6) & 0x3f));
      o += char(0x80 | (c & 0x3f));
    }
  }
  return o;
}

// The reverse of utf8. Lead bytes of four-byte sequences are refused, since those characters do
// not fit one char16_t, and so is an empty text. *out may hold a part of the name when this
// returns false.
bool ucs2(const std::string &s, std::u16string *out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = (unsigned char)s[i];
    unsigned cp, n;
    if (c < 0x80)
      cp = c, n = 1;
    else if ((c & 0xe0) == 0xc0)
      cp = c & 0x1f, n = 2;
    else if ((c & 0xf0) == 0xe0)
      cp = c & 0x0f, n = 3;
    else
      return false;
    // A sequence cut off by the end of the text is refused before its continuation bytes are read.
    if (i + n > s.size()) return false;
    for (unsigned k = 1; k < n; ++k) {
      if (((unsigned char)s[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | ((unsigned char)s[i + k] & 0x3f);
    }
    out->push_back(char16_t(cp));
    i += n;
  }
  return !out->empty();
}

std::string hex_of(const std::vector<uint8_t> &d) {
  std::string s;
  char b[3];
  for (uint8_t v : d) snprintf(b, sizeof b, "%02x", v), s += b;
  return s;
}

bool parse_hex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    // Tested first because stoul would accept a sign or white space and would throw on other text.
    if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1])) return false;
    out->push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}   // namespace

// The whole file is parsed before the firmware's variables are replaced; the entries are then
// checked and added one at a time. A refusal part-way therefore throws with the earlier entries
// already in the list.
void load_variable_store(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (access(path.c_str(), F_OK) != 0) return;   // the first run: an empty store
    refuse(path, std::string("cannot read it: ") + strerror(errno));
  }
  std::stringstream text;
  text << f.rdbuf();
  json doc;
  try {
    doc = json::parse(text.str());
  } catch (const json::parse_error &e) {
    refuse(path, std::string("not a variable store (JSON): ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("variables") || !doc["variables"].is_array())
    refuse(path, "not a variable store: no \"variables\" list");
  std::vector<sim::Variable> &vars = sim::firmware().variables;
  vars.clear();
  size_t i = 0;
  for (const json &e : doc["variables"]) {
    const std::string at = "variable " + std::to_string(i++) + ": ";
    sim::Variable v;
    // Each test guards the next: the short circuit keeps a missing key from being read and a value
    // of the wrong type from being converted.
    if (!e.is_object() || !e.contains("guid") || !e["guid"].is_string() || !parse_guid(e["guid"], &v.guid))
      refuse(path, at + "no \"guid\" in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    if (!e.contains("name") || !e["name"].is_string() || !ucs2(e["name"], &v.name))
      refuse(path, at + "no \"name\" (a non-empty UTF-8 text)");
    // is_number_unsigned turns away negative numbers and fractions, the comparison whatever
    // exceeds 32 bits.
    if (!e.contains("attributes") || !e["attributes"].is_number_unsigned() || e["attributes"] > 0xffffffffu)
      refuse(path, at + "no \"attributes\" (a 32-bit number)");
    v.attributes = e["attributes"];
    if (!e.contains("data") || !e["data"].is_string() || !parse_hex(e["data"], &v.data))
      refuse(path, at + "no \"data\" (hexadecimal digits, two a byte)");
    // A store holds one variable of a GUID and name.
    for (size_t k = 0; k < vars.size(); ++k)
      if (memcmp(vars[k].guid.bytes, v.guid.bytes, sizeof v.guid.bytes) == 0 && vars[k].name == v.name)
        refuse(path, at + "\"" + qvtool::printable(utf8(v.name)) + "\" of GUID " + guid_text(v.guid) + " is variable " +
                         std::to_string(k) + " again");
    vars.push_back(v);
  }
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the previous store as it was.
void save_variable_store(const std::string &path) {
  json list = json::array();
  for (const sim::Variable &v : sim::firmware().variables) {
    if (!(v.attributes & non_volatile)) continue;   // gone with the reset
    list.push_back({{"guid", guid_text(v.guid)},
                    {"name", utf8(v.name)},
                    {"attributes", v.attributes},
                    {"data", hex_of(v.data)}});
  }
  const std::string text = json{{"variables", list}}.dump(2) + "\n";
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    // The flush hands the buffered text to the system first, so a full disk shows here, before the
    // old store is replaced. The end of the block closes the file ahead of the rename.
    if (!f) {
      unlink(tmp.c_str());
      refuse(path, "cannot write " + tmp);
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    const std::string why = strerror(errno);
    unlink(tmp.c_str());
    refuse(path, "cannot replace it: " + why);
  }
}

// Selects variables by GUID and name prefix and uses the rest of the name as the key. Without a
// match the result is an empty object, not null.
json try_counts() {
  json counts = json::object();
  port::fw::Guid ours;
  memcpy(ours.bytes, tries::vendor_guid, 16);
  const std::u16string prefix(tries::name_prefix, tries::name_prefix + tries::name_prefix_size);
  for (const sim::Variable &v : sim::firmware().variables) {
    // A name shorter than the prefix compares unequal, so substr below starts at most at the
    // name's end.
    if (memcmp(v.guid.bytes, ours.bytes, 16) != 0 || v.name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string slot = utf8(v.name.substr(prefix.size()));
    // Data of another size is not decoded; the slot is still listed, with null as its count.
    counts[slot] =
        v.data.size() == tries::value_size ? json(tries::read_count(v.data.data())) : json(nullptr);
  }
  return counts;
}

}   // namespace qvsim
