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

// The test kernel's verdict in its console text: the last line
// "testkernel: PASS (N checks)" or "testkernel: FAIL (N of M checks
// failed)", and the identifiers of its "testkernel: FAIL [id]" lines.
struct Kernel_verdict {
  std::optional<std::string> line;
  bool passed = false;
  std::vector<std::string> failed_checks;
};
Kernel_verdict kernel_verdict(const std::string &console);

// The kernel passed: its verdict says PASS and, if it ended through the
// semihosting exit, with status 0.
bool kernel_passed(const Outcome &k, const Kernel_verdict &v);

// The exit status of a followed run whose kernel did not say it passed.
constexpr int exit_kernel_failed = 5;

// The report's "kernel_run" object (read from the transcript and the
// stores after the entry).
nlohmann::json kernel_run_json(const Outcome &k, const Kernel_verdict &v);

} // namespace qvsim
