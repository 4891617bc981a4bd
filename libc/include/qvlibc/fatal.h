// The fatal-error routines and the restart path.
//
// Every fatal condition of the loader ends here: the message, a wait for a
// key on the console, "Rebooting." and the platform's reset. The C subset
// prints the message (libc/src/fatal.cpp); the restart path needs the
// console and the platform, so the loader defines reboot_on_key and reboot
// (loader/restart.cpp), as drivers/ defines the console hooks of stdio.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qvlibc/stdio.h"

[[noreturn]] void panic(const char *format, ...) QV_PRINTF_LIKE(1, 2);
[[noreturn]] void assert_fail(const char *expression, const char *file, unsigned line,
                              const char *function);
// The loader's exit routine; the code is neither printed nor kept.
[[noreturn]] void exit(int code);
[[noreturn]] void reboot_on_key();
[[noreturn]] void reboot();

// The first message of a stop, kept for a restart path that passes it on
// (as the exit data of a return to the firmware): panic keeps its
// formatted message, assert_fail its "FILE:LINE: FUNCTION: Assertion
// `EXPR' failed." line, exit "exit code N", each without a trailing
// newline and cut to the buffer. Nothing is kept until the loader gives a
// buffer (size 0 or null: keep nothing again).
void keep_fatal_message(char *buffer, size_t size);
// The kept message; "" if there is none.
const char *fatal_message();

// The loader's assertion: expression text, source path, line and the full
// signature of the enclosing function.
#define qv_assert(expr)                                                                    \
  ((expr) ? (void)0 : assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// An assertion whose reported text is given: for conditions read through a
// boundary format's accessors, reported as the field they test.
#define qv_assert_as(expr, text)                                                           \
  ((expr) ? (void)0 : assert_fail(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))
