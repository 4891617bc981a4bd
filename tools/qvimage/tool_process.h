// Running the Debian tools qvimage drives (sbsign, efitools, mkimage): no
// input, so they can never prompt, and their output kept for the message
// when they fail.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qvimage {

// A tool is missing or failed, or its output did not check out (exit_signing).
struct Signing_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Tool_run {
  std::vector<std::string> argv;   // argv[0] is looked up on PATH
  std::vector<std::string> env;    // "NAME=value", added to ours
  std::string package;             // the Debian package that brings argv[0]
  // In a session of its own, without a controlling terminal: the tool
  // cannot open /dev/tty to ask for a secret.
  bool no_terminal = false;
};

// Runs the tool with standard input from /dev/null and its output in the
// file log (mode 0600); Signing_error "PROG could not be run (install
// PACKAGE)" or "PROG failed with status N:" and the log's text.
void run_tool(const Tool_run &r, const std::string &log);

} // namespace qvimage
