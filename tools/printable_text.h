// Texts from an image in the tools' own messages: whatever bytes a name,
// a command line or a checksum text holds, the message shows them so that
// they can neither break its line nor reach the terminal as a control
// sequence.
#pragma once

#include <cstdio>
#include <string>

namespace qvtool {

// Non-printing bytes (controls, DEL, every byte above 0x7e), '\\' and '"'
// as \xNN.
inline std::string printable(const std::string &s) {
  std::string o;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      o += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    }
  }
  return o;
}

} // namespace qvtool
