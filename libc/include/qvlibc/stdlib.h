// Number parsing of the loader's C subset (strtoul conventions: leading
// whitespace, optional sign, base 0 = "0x" hex / leading "0" octal /
// decimal; ULONG_MAX, LONG_MAX or LONG_MIN with errno ERANGE on overflow).
#pragma once

#include "qvlibc/names.h"

extern "C" {
unsigned long strtoul(const char *s, char **end, int base);
unsigned long long strtoull(const char *s, char **end, int base);
long strtol(const char *s, char **end, int base);
}
