// Why a run that reached the restart path stopped, in the loader's words:
// read from the console, so the twin and the engine that runs the board's
// binary report the same text without any hook in the loader.

#include "port/host/sim.h"

#include <vector>

namespace sim {
namespace {

// The restart path's prompt: what the loader printed before it is the
// message that stopped the boot.
const char restart_prompt[] = "\x1b[1mKey press reboots...";
const char fatal_prefix[] = "fatal: ";
const char assertion_panic[] = "Assertion";

struct Line {
  std::string text;    // without carriage returns, escapes and outer blanks
  bool indented;       // began with a blank: it continues the line above
};

std::vector<Line> lines_of(const std::string &said) {
  std::vector<Line> lines;
  std::string cur;
  auto flush = [&] {
    const size_t a = cur.find_first_not_of(" \t"), b = cur.find_last_not_of(" \t");
    lines.push_back({a == std::string::npos ? "" : cur.substr(a, b - a + 1), a != 0 && a != std::string::npos});
    cur.clear();
  };
  for (size_t i = 0; i < said.size(); ++i) {
    const char c = said[i];
    if (c == '\n') {
      flush();
    } else if (c == '\x1b' && i + 1 < said.size() && said[i + 1] == '[') {
      // A colour or attribute sequence: up to its final letter.
      for (i += 2; i < said.size() && !((said[i] >= '@' && said[i] <= '~')); ++i) {
      }
    } else if (c != '\r') {
      cur += c;
    }
  }
  if (!cur.empty()) flush();
  return lines;
}

} // namespace

std::string fatal_reason(const std::string &said, const std::string &fallback) {
  const size_t prompt = said.rfind(restart_prompt);
  if (prompt == std::string::npos) return fallback;   // console off: nothing was said
  return stop_message(said.substr(0, prompt), fallback);
}

std::string stop_message(const std::string &said, const std::string &fallback) {
  const std::vector<Line> lines = lines_of(said);
  // A placement that finds no room prints "fatal: ...", its indented
  // details and then the region lists: the "fatal: " line is the message.
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].text.compare(0, sizeof fatal_prefix - 1, fatal_prefix) != 0) continue;
    std::string reason = lines[i].text;
    for (size_t j = i + 1; j < lines.size() && lines[j].indented; ++j)
      reason += " " + lines[j].text;
    return reason;
  }
  // Otherwise the panic message is the last line said; a failed assertion
  // says which one on the line before its short panic.
  size_t last = lines.size();
  while (last > 0 && lines[last - 1].text.empty()) --last;
  if (last == 0) return fallback;
  if (lines[last - 1].text == assertion_panic && last >= 2 &&
      lines[last - 2].text.find(": Assertion `") != std::string::npos)
    return lines[last - 2].text;
  return lines[last - 1].text;
}

} // namespace sim
