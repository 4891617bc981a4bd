// One line per check on the console, a verdict at the end, then the
// platform's end of the run (in QEMU the exit status through semihosting).
#pragma once

namespace tk {

// A check's stable identifier: lower-case letters, digits and '_', the
// first word naming the area ("kip_platform", "mod_3_crc"). Built from
// names and indexes only, never from addresses or values, so that a board
// farm can follow one check across builds (it is the test-case name there);
// addresses and values stay in the text.
struct Id {
  static constexpr unsigned size = 40;
  char text[size];
  Id(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Prints "testkernel: ok   [ID] TEXT" or "testkernel: FAIL [ID] TEXT" and
// counts it.
bool check(bool ok, const Id &id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// "testkernel: info TEXT": context for the reader, not counted.
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The last line, "testkernel: PASS (N checks)" or
// "testkernel: FAIL (N of M checks failed)", then end_run (platform.h).
[[noreturn]] void finish(bool reset);

} // namespace tk
