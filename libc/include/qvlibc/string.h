// String and memory functions of the loader's C subset.
#pragma once

#include <stddef.h>

#include "qvlibc/names.h"

extern "C" {
void *memchr(const void *s, int c, size_t n);
// Compares bytes as unsigned; only the result's sign matters.
int memcmp(const void *a, const void *b, size_t n);
// The two areas must not overlap; use memmove when they may.
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
size_t strlen(const char *s);
// Looks at no more than max bytes, so s may lack a terminator.
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strstr(const char *haystack, const char *needle);
}
