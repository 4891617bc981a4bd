// The verdict of a followed kernel, read from its console: whatever the
// kernel prints, reading it ends, and a pattern of the user's is searched
// in a bounded part of each line (a line of megabytes that a kernel
// prints without a newline once overflowed the stack of the search).
#include <gtest/gtest.h>

#include <string>

#include "tools/qvsim/kernel_run.h"

using namespace qvsim;

TEST(KernelVerdict, AKernelsLongLinesEndTheSearch) {
  const std::string endless(1u << 20, '=');
  const struct {
    const char *what;
    std::string console;
    Verdict_patterns patterns;
    bool has_line, passed;
  } cases[] = {
      {"a long line, then the verdict", endless + "\r\nboot: all 3 passed\r\n", {"passed$", "=+ failed"}, true, true},
      {"a long line that fails at its start", "=== failed " + endless + "\r\n", {"passed$", "=+ failed"}, true, false},
      {"a long line without newline", endless, {"=+ passed", "=+ failed"}, false, false},
      {"the test kernel's", endless + "\r\ntestkernel: PASS (3 checks)\r\n", {}, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Kernel_verdict v = kernel_verdict(c.console, c.patterns);
    EXPECT_EQ(v.line.has_value(), c.has_line);
    EXPECT_EQ(v.passed, c.passed);
  }
}
