#include "check.h"

#include "console.h"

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

void finish()
{
  if (failed == 0 && total > 0) {
    printf("testkernel: PASS (%u checks)\n", total);
    semihosting_exit(0);
  }
  printf("testkernel: FAIL (%u of %u checks failed)\n", failed, total);
  semihosting_exit(1);
}

void semihosting_exit(unsigned code)
{
  // SYS_EXIT (0x18) with a pointer to {ADP_Stopped_ApplicationExit, code}.
  static volatile uint64_t block[2];
  block[0] = 0x20026;
  block[1] = code;
  register uint64_t x0 asm("x0") = 0x18;
  register uint64_t x1 asm("x1") = uint64_t(block);
  asm volatile("hlt #0xf000" : : "r"(x0), "r"(x1) : "memory");
  // Without semihosting the instruction traps into the firmware or does
  // nothing; stay here so the run ends by its timeout.
  for (;;) asm volatile("wfe");
}

} // namespace tk
