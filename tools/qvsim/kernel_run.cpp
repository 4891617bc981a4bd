#include "tools/qvsim/kernel_run.h"

#include <functional>
#include <memory>
#include <regex>

#include "port/host/sim.h"
#include "tools/qvsim/report.h"

namespace qvsim {

namespace {

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// How much of a line the patterns are searched in: a verdict line is
// short, and the regular expression search recurses over what it matches
// (a pattern like "=+ failed" over a line of a megabyte of "=" overflowed
// the stack).
constexpr size_t searched_line = 4096;

} // namespace

Kernel_verdict kernel_verdict(const std::string &console, const Verdict_patterns &patterns) {
  // A line matches a pattern given, else the test kernel's verdict prefix.
  auto matcher = [](const std::string &pattern, const char *prefix) -> std::function<bool(const std::string &)> {
    if (pattern.empty()) return [prefix](const std::string &l) { return starts_with(l, prefix); };
    auto re = std::make_shared<std::regex>(pattern, std::regex::ECMAScript);
    return [re](const std::string &l) { return std::regex_search(l, *re); };
  };
  const auto says_pass = matcher(patterns.pass, "testkernel: PASS ("),
             says_fail = matcher(patterns.fail, "testkernel: FAIL (");
  Kernel_verdict v;
  std::optional<std::string> first_fail, last_pass;
  size_t at = 0;
  while (at < console.size()) {
    size_t nl = console.find('\n', at);
    std::string line = console.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? console.size() : nl + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string searched = line.substr(0, searched_line);
    if (says_fail(searched)) {
      if (!first_fail) first_fail = line;
    } else if (says_pass(searched)) {
      last_pass = line;
    }
    if (starts_with(line, "testkernel: FAIL [")) {
      size_t close = line.find(']');
      if (close != std::string::npos) v.failed_checks.push_back(line.substr(18, close - 18));
    }
  }
  // A FAIL anywhere outweighs any PASS.
  v.line = first_fail ? first_fail : last_pass;
  v.passed = !first_fail && last_pass;
  return v;
}

bool kernel_passed(const Outcome &k, const Kernel_verdict &v) {
  if (!v.line) return k.exit_status && *k.exit_status == 0;
  return v.passed && (!k.exit_status || *k.exit_status == 0);
}

const char *decided_by(const Outcome &k, const Kernel_verdict &v) {
  return v.line ? "verdict" : k.exit_status ? "exit_status" : "end";
}

nlohmann::json kernel_run_json(const Outcome &k, const Kernel_verdict &v) {
  return {{"end", end_name(k.end)},
          {"reason", k.reason},
          {"console", sim::console().substr(k.console_from)},
          {"verdict", v.line ? nlohmann::json(*v.line) : nlohmann::json(nullptr)},
          {"passed", kernel_passed(k, v)},
          {"decided_by", decided_by(k, v)},
          {"failed_checks", v.failed_checks},
          {"exit_status", k.exit_status ? nlohmann::json(*k.exit_status) : nlohmann::json(nullptr)},
          {"mmio_writes", mmio_writes_json(k.mmio_from)}};
}

} // namespace qvsim
