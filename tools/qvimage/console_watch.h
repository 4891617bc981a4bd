// How a boot ended, read from its console as the bytes arrive: the loader's
// restart path (it refused the boot, or the kernel came back, and now waits
// for a key before the reset; or, with "-onfail=", it reset at once or
// returned to a firmware that then found nothing else to start), or the
// firmware's own failure (its shell, boot manager or command prompt took
// over, or an exception reached its handler). A boot that ends in either never ends by itself with a status a
// script can trust: `qvimage run` stops QEMU there (exit_codes.h).
#pragma once

#include <stddef.h>

#include <deque>
#include <string>

namespace qvimage {

enum class Console_end {
  running,            // nothing recognised (yet)
  loader_restart,     // "Key press reboots...": the loader stopped the boot
  firmware_failure,   // the firmware did not start the image, or it failed there
};

struct Console_verdict {
  Console_end end = Console_end::running;
  // loader_restart: the loader's panic text (an assertion's own line rather
  // than the bare "Assertion" behind it); firmware_failure: the firmware's
  // last failure lines, "; "-joined, or empty when it printed none.
  std::string reason;
  std::string where;   // what was recognised, for people: "the loader's restart path (...)"
};

class Console_watch {
public:
  // The console's bytes in the order they arrived, in pieces of any size.
  // True once the end is recognised; what follows is not looked at.
  bool feed(const char *data, size_t size);
  const Console_verdict &verdict() const { return verdict_; }
  bool kernel_started() const { return kernel_started_; }

private:
  void take(char c);
  void end_line();
  void look_at(const std::string &line, bool complete);
  std::string stop_message() const;

  enum class Escape { none, start, csi } escape_ = Escape::none;
  std::string line_;                // the current line: no "\r", no terminal escapes
  std::deque<std::string> lines_;   // the last complete lines, for the reason
  std::deque<std::string> failures_;
  bool kernel_started_ = false;   // the loader's "  Starting kernel ": the console is the kernel's now
  bool returned_ = false;         // the loader returned to the firmware ("-onfail=exit")
  std::string returned_why_;      // and its stop message
  Console_verdict verdict_;
};

}   // namespace qvimage
