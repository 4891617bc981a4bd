// The test kernel's console: poll-mode writes to the PL011 of QEMU's virt
// machine and a small formatter (%s %c %d %u %x %p with l/ll, width, '0').
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace tk {

constexpr uint64_t pl011_base = 0x09000000;

void putc(char c);
void puts(const char *s);   // no newline appended
void printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vprintf(const char *fmt, va_list ap);
// The same into buf: at most size - 1 characters and a NUL.
void vsnprintf(char *buf, unsigned size, const char *fmt, va_list ap);

} // namespace tk
