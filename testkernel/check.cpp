/*
 * Counts each check in two file-wide counters while printing its line, and turns the counters into
 * the verdict that finish prints and hands to end_run.
 */
#include "check.h"

#include "console.h"
#include "platform.h"

namespace tk {
namespace {
unsigned total, failed;
}

Id::Id(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, size, fmt, ap);
  va_end(ap);
}

bool check(bool ok, const Id &id, const char *fmt, ...)
{
  ++total;
  if (!ok) ++failed;
  printf("testkernel: %s [%s] ", ok ? "ok  " : "FAIL", id.text);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putc('\n');
  return ok;
}

void info(const char *fmt, ...)
{
  puts("testkernel: info ");
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putc('\n');
}

void finish(bool reset)
{
  // A run without a single check fails too: it prints "FAIL (0 of 0 checks failed)".
  bool passed = failed == 0 && total > 0;
  if (passed) printf("testkernel: PASS (%u checks)\n", total);
  else printf("testkernel: FAIL (%u of %u checks failed)\n", failed, total);
  end_run(passed, reset);
}

} // namespace tk
