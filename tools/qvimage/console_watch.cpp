#include "console_watch.h"

#include <algorithm>
#include <cctype>

namespace qvimage {

namespace {

// The loader's restart path prints this and waits for a key (then
// "Rebooting." and the reset, which ends QEMU with status 0).
constexpr char restart_marker[] = "Key press reboots...";
constexpr char kernel_marker[] = "  Starting kernel ";
// With "-onfail=" the loader does not wait: it resets, or returns to the
// firmware, after its stop message.
constexpr char reset_marker[] = "Rebooting.";
constexpr char return_marker[] = "Returning to the firmware.";

// The firmwares' own ends. Exceptions count whenever they come: the
// kernel's own vectors replace the firmware's handlers. The prompts count
// until the loader hands over: from then on the console is the kernel's,
// whose own prompt may look alike.
enum class Match { contains, starts };
struct Firmware_end {
  const char *text;
  Match match;
  bool any_time;
  const char *where;
};
constexpr Firmware_end firmware_ends[] = {
    {"Synchronous Exception at 0x", Match::contains, true,
     "an exception in AAVMF (\"Synchronous Exception\")"},
    {"\" handler, esr 0x", Match::contains, true, "an exception in U-Boot's handler"},
    {"UEFI Interactive Shell", Match::contains, false, "AAVMF's shell, started in place of the image"},
    {"Shell> ", Match::starts, false, "AAVMF's shell prompt"},
    {"Press any key to enter the Boot Manager Menu", Match::contains, false,
     "AAVMF's boot manager prompt (no boot option started)"},
    {"=> ", Match::starts, false, "U-Boot's command prompt (no boot command started the image)"},
};

// Lines in which a firmware says what failed.
bool tells_a_failure(const std::string &line) {
  std::string l(line);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char *w : {"fail", "error", "denied", "unsupported", "not supported", "not authenticated"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

bool blank(const std::string &s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

constexpr size_t kept_lines = 64, kept_failures = 3, longest_line = 1024;

}   // namespace

bool Console_watch::feed(const char *data, size_t size) {
  for (size_t i = 0; i < size && verdict_.end == Console_end::running; ++i) take(data[i]);
  // A prompt waits at the end of a line that is never finished.
  if (verdict_.end == Console_end::running) look_at(line_, false);
  return verdict_.end != Console_end::running;
}

// Terminal escapes (CSI sequences, and ESC with one more byte) and carriage
// returns are dropped: the firmwares draw their screens with them.
void Console_watch::take(char c) {
  switch (escape_) {
  case Escape::start: escape_ = c == '[' ? Escape::csi : Escape::none; return;
  case Escape::csi:
    if (c >= 0x40 && c <= 0x7e) escape_ = Escape::none;
    return;
  case Escape::none: break;
  }
  if (c == '\x1b') {
    escape_ = Escape::start;
  } else if (c == '\n') {
    end_line();
  } else if (c != '\r' && line_.size() < longest_line) {
    line_ += c;
  }
}

void Console_watch::end_line() {
  std::string line;
  line.swap(line_);
  look_at(line, true);
  if (line.rfind(kernel_marker, 0) == 0) {
    kernel_started_ = true;
    returned_ = false;   // the firmware went on to an image that started its kernel
  }
  if (!kernel_started_ && tells_a_failure(line)) {
    failures_.push_back(line);
    if (failures_.size() > kept_failures) failures_.pop_front();
  }
  lines_.push_back(line);
  if (lines_.size() > kept_lines) lines_.pop_front();
}

// The loader's stop message: the last line printed before its restart
// path; an assertion's "Assertion" follows the line that says which.
std::string Console_watch::stop_message() const {
  auto last = std::find_if(lines_.rbegin(), lines_.rend(), [](const std::string &l) { return !blank(l); });
  if (last != lines_.rend() && *last == "Assertion" && last + 1 != lines_.rend()) ++last;
  return last != lines_.rend() ? *last : "";
}

void Console_watch::look_at(const std::string &line, bool complete) {
  if (verdict_.end != Console_end::running) return;
  if (line.find(restart_marker) != std::string::npos) {
    verdict_.end = Console_end::loader_restart;
    verdict_.where = std::string("the loader's restart path (\"") + restart_marker + "\")" +
        (kernel_started_ ? " after \"Starting kernel\": the hand-over failed or the kernel came back" : "");
    verdict_.reason = stop_message();
    return;
  }
  // Before the hand-over, the loader's unattended stops ("-onfail="): a
  // reset ends QEMU with 0 at once; a return to the firmware lets its boot
  // manager go on, to another image or to its own prompt.
  if (complete && !kernel_started_ && line == reset_marker) {
    verdict_.end = Console_end::loader_restart;
    verdict_.where = std::string("the loader's reset after a stop (\"") + reset_marker + "\", -onfail=reset)";
    verdict_.reason = stop_message();
    return;
  }
  if (complete && !kernel_started_ && line == return_marker) {
    returned_ = true;
    returned_why_ = stop_message();
    return;
  }
  for (const Firmware_end &e : firmware_ends) {
    if (kernel_started_ && !e.any_time) continue;
    // An exception's line says where: only a whole one will do.
    if (e.any_time && !complete) continue;
    const bool hit =
        e.match == Match::contains ? line.find(e.text) != std::string::npos : line.rfind(e.text, 0) == 0;
    if (!hit) continue;
    if (returned_) {
      // The firmware found nothing else to start: the loader's stop decides.
      verdict_.end = Console_end::loader_restart;
      verdict_.where = std::string("the loader's return to the firmware (\"") + return_marker +
          "\", -onfail=exit), then " + e.where;
      verdict_.reason = returned_why_;
      return;
    }
    verdict_.end = Console_end::firmware_failure;
    verdict_.where = std::string(e.where) +
        (kernel_started_ ? " after \"Starting kernel\": the jump to the kernel or the kernel itself faulted"
                         : "");
    verdict_.reason = e.any_time ? line : "";
    if (!e.any_time)
      for (const std::string &f : failures_) verdict_.reason += (verdict_.reason.empty() ? "" : "; ") + f;
    return;
  }
}

}   // namespace qvimage
