// One line per check on the console, a verdict at the end, and the QEMU
// exit status through semihosting.
#pragma once

namespace tk {

// Prints "testkernel: ok   TEXT" or "testkernel: FAIL TEXT" and counts it.
bool check(bool ok, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "testkernel: info TEXT": context for the reader, not counted.
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The last line, "testkernel: PASS (N checks)" or
// "testkernel: FAIL (N of M checks failed)", then exit 0 or 1.
[[noreturn]] void finish();
// Ends QEMU with the status (semihosting SYS_EXIT, extended form).
[[noreturn]] void semihosting_exit(unsigned code);

} // namespace tk
