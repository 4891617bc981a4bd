// The test kernel's console: poll-mode writes to the platform's UART (the
// PL011 of QEMU's virt machine, the S32G's LINFlexD) and a small formatter
// (%s %c %d %u %x %p with l/ll, width, '0').
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace tk {

// One byte to the UART (uart_pl011.cpp or uart_linflexd.cpp).
void uart_putc(char c);
void putc(char c);   // "\r" before "\n"
void puts(const char *s);   // no newline appended
void printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vprintf(const char *fmt, va_list ap);
// The same into buf: at most size - 1 characters and a NUL.
void vsnprintf(char *buf, unsigned size, const char *fmt, va_list ap);

} // namespace tk
