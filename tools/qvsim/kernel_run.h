// The kernel's own run after the hand-off (qvsim --follow-kernel): what it
// said on the console, and its verdict (how it ended is its Outcome,
// engine.h). Hosted code.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/qvsim/engine.h"

namespace qvsim {

// What a verdict line is (--pass-pattern, --fail-pattern: ECMAScript
// regular expressions searched in each line's first 4096 bytes); an empty one the test
// kernel's: "testkernel: PASS (N checks)", "testkernel: FAIL (N of M
// checks failed)".
struct Verdict_patterns {
  std::string pass, fail;
};

// The kernel's verdict in its console text: the first line that says FAIL,
// else the last that says PASS; and the identifiers of the test kernel's
// "testkernel: FAIL [id]" lines. Throws std::regex_error for a pattern
// that is no regular expression.
struct Kernel_verdict {
  std::optional<std::string> line;
  bool passed = false;
  std::vector<std::string> failed_checks;
};
Kernel_verdict kernel_verdict(const std::string &console, const Verdict_patterns &patterns = {});

// The kernel passed: its verdict says PASS and, if it ended through the
// semihosting exit, with status 0; without a verdict line, its
// semihosting exit with status 0.
bool kernel_passed(const Outcome &k, const Kernel_verdict &v);

// What decided: "verdict" (a verdict line), "exit_status" (none, but the
// semihosting exit's status) or "end" (neither: the kernel failed).
const char *decided_by(const Outcome &k, const Kernel_verdict &v);

// The exit status of a followed run whose kernel did not say it passed.
constexpr int exit_kernel_failed = 5;

// The report's "kernel_run" object (read from the transcript and the
// stores after the entry).
nlohmann::json kernel_run_json(const Outcome &k, const Kernel_verdict &v);

} // namespace qvsim
