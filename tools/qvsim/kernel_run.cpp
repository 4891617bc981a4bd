#include "tools/qvsim/kernel_run.h"

#include "port/host/sim.h"
#include "tools/qvsim/report.h"

namespace qvsim {

namespace {

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

Kernel_verdict kernel_verdict(const std::string &console) {
  Kernel_verdict v;
  size_t at = 0;
  while (at < console.size()) {
    size_t nl = console.find('\n', at);
    std::string line = console.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? console.size() : nl + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (starts_with(line, "testkernel: PASS (") || starts_with(line, "testkernel: FAIL (")) {
      v.line = line;
      v.passed = starts_with(line, "testkernel: PASS (");
    } else if (starts_with(line, "testkernel: FAIL [")) {
      size_t close = line.find(']');
      if (close != std::string::npos) v.failed_checks.push_back(line.substr(18, close - 18));
    }
  }
  return v;
}

bool kernel_passed(const Outcome &k, const Kernel_verdict &v) {
  return v.passed && (!k.exit_status || *k.exit_status == 0);
}

nlohmann::json kernel_run_json(const Outcome &k, const Kernel_verdict &v) {
  return {{"end", end_name(k.end)},
          {"reason", k.reason},
          {"console", sim::console().substr(k.console_from)},
          {"verdict", v.line ? nlohmann::json(*v.line) : nlohmann::json(nullptr)},
          {"passed", kernel_passed(k, v)},
          {"failed_checks", v.failed_checks},
          {"exit_status", k.exit_status ? nlohmann::json(*k.exit_status) : nlohmann::json(nullptr)},
          {"mmio_writes", mmio_writes_json(k.mmio_from)}};
}

} // namespace qvsim
