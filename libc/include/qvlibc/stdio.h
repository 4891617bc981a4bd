// Formatted output of the loader's C subset.
//
// Standard output is line-buffered (256 bytes): text reaches the console
// when a newline is written or the buffer is full. Standard error is
// unbuffered. Both end in console_write(fd, data, length).
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "qvlibc/names.h"

#define QV_PRINTF_LIKE(f, a) __attribute__((__format__(__printf__, f, a)))

extern "C" {

struct FILE;
extern FILE *const stdout;
extern FILE *const stderr;

int printf(const char *fmt, ...) QV_PRINTF_LIKE(1, 2);
int vprintf(const char *fmt, va_list ap) QV_PRINTF_LIKE(1, 0);
int fprintf(FILE *f, const char *fmt, ...) QV_PRINTF_LIKE(2, 3);
int vfprintf(FILE *f, const char *fmt, va_list ap) QV_PRINTF_LIKE(2, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) QV_PRINTF_LIKE(3, 4);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) QV_PRINTF_LIKE(3, 0);
// Writes s and a newline to standard output.
int puts(const char *s);
int putchar(int c);
int fputs(const char *s, FILE *f);
int fputc(int c, FILE *f);
// Pushes buffered standard output to the console (f may be null: all).
int fflush(FILE *f);

// The write hook every byte of standard output and error ends in
// (drivers/console.cpp).
long console_write(int fd, const void *data, unsigned long length);
}
