/*
 * Turns a parsed image back into manifest text that a build can read. The body is written first:
 * loader command line, image attributes and date, then one table per module. The opening comment
 * is put in front afterwards, since its wording depends on whether a date was recovered. Strings
 * are checked as UTF-8 before they are quoted, and the first thing a manifest cannot express ends
 * the work with an empty result and the reason in *why.
 */
#include "extract_manifest.h"

#include "formats/boot_image.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>

namespace qvimage {

namespace {

bool utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte matches no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > s.size() || c == 0)
      return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
        return false;
    i += n;
  }
  return true;
}

const char *kind_key(unsigned kind) {
  static const char *const names[] = {"module", "kernel", "root-pager", "root-task"};
  return kind < 4 ? names[kind] : nullptr;
}

// SOURCE_DATE_EPOCH back from a date qvimage wrote in UTC; -1 for a date
// in local time, which cannot be told apart from another zone's.
long long epoch_of(const std::string &date) {
  std::tm tm{};
  char zone[16] = {};
  if (std::sscanf(date.c_str(), "%d-%d-%d %d:%d:%d %15s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, zone) != 7 ||
      std::string(zone) != "UTC+0000")
    return -1;
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return (long long)timegm(&tm);
}

// A TOML basic string.
std::string quoted(const std::string &v) {
  std::string o = "\"";
  // Unsigned, or bytes from 0x80 up could compare below 0x20 and be escaped instead of copied.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

} // namespace

std::string extract_manifest(const bimg::Parsed_image &img, const std::vector<std::string> &files,
                             const std::vector<std::string> &stored, const std::string &image_path,
                             std::string *why) {
  std::ostringstream body;
  auto text = [&](const std::string &key, const std::string &v, const std::string &what) {
    if (!utf8(v)) {
      *why = what + " is no UTF-8 text";
      return false;
    }
    body << key << " = " << quoted(v) << "\n";
    return true;
  };
  if (!text("loader_cmdline", img.loader_cmdline, "the loader command line"))
    return "";
  long long epoch = -1;
  // The qvi:modification and qvi:rambase attributes get no key: image_attributes derives them from
  // the creation values and the platform.
  for (const bimg::Attr &a : img.image_attrs) {
    const char *key = a.key == "qvi:PT"              ? "platform"
                      : a.key == "qvi:QEMUcmd"       ? "qemu_cmd"
                      : a.key == "qvi:info-url"      ? "info_url"
                      : a.key == "qvi:creation-host" ? "build_host"
                      : a.key == "qvi:creation-name" ? "build_name"
                      : a.key == "qvi:creation-user" ? "build_user"
                                                     : nullptr;
    if (key && !text(key, a.value, "image attribute " + a.key))
      return "";
    if (a.key == "qvi:creation-date")
      epoch = epoch_of(a.value);
  }
  // This must come before the first [[module]], as TOML gives any later key to that table. Epoch 0
  // is a valid date.
  if (epoch >= 0)
    body << "source_date_epoch = " << epoch << "\n";
  for (size_t i = 0; i < img.modules.size(); ++i) {
    const bimg::Parsed_module &m = img.modules[i];
    const std::string which = "module " + std::to_string(m.index);
    const char *kind = kind_key(m.kind);
    // The flags must be exactly the kind plus the compression bits; another bit would be lost in a
    // rebuild.
    if (!kind || m.flags != (m.kind | bimg::compression_flags(m.compression))) {
      *why = which + " has flags beyond its kind, which a manifest cannot give";
      return "";
    }
    if (m.has_attrs && m.attr_list.empty()) {
      *why = which + " has an empty attribute block, which a manifest cannot give";
      return "";
    }
    body << "\n[[module]]\nkind = \"" << kind << "\"\n";
    // at() throws if the caller passed fewer names than there are modules.
    if (!text("file", files.at(i), which + "'s file name") || !text("name", m.name, which + "'s name") ||
        !text("cmdline", m.cmdline, which + "'s command line"))
      return "";
    if (!stored.at(i).empty()) body << stored[i] << "\n";
    if (m.has_attrs) {
      // An inline table: the manifest keeps its order, the image's order.
      body << "attrs = { ";
      std::set<std::string> seen;
      for (size_t k = 0; k < m.attr_list.size(); ++k) {
        const bimg::Attr &a = m.attr_list[k];
        // insert reports false for a key already seen, which TOML forbids within one table.
        if (!utf8(a.key) || !utf8(a.value) || !seen.insert(a.key).second) {
          *why = which + "'s attributes cannot be written as a TOML table (repeated keys or no UTF-8 text)";
          return "";
        }
        body << (k ? ", " : "") << quoted(a.key) << " = " << quoted(a.value);
      }
      body << " }\n";
    }
  }
  std::ostringstream s;
  s << "# Written by qvimage extract from " << quoted(image_path) << ".\n"
    << "# qvimage build --manifest THIS_FILE -o IMAGE" << (img.is_pe ? " --stub STUB" : " --payload-only")
    << " makes the same image" << (epoch >= 0 ? "" : " (give the date as SOURCE_DATE_EPOCH)") << ".\n"
    << body.str();
  return s.str();
}

} // namespace qvimage
