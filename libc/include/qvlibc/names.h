// Symbol names of the loader's C subset.
//
// On the target the subset provides the C names itself (libfdt links
// against them). On the host the loader's code shares the process with the
// host's C library, so every name of the subset is given a prefix there:
// the loader, and the tests that test it, call the subset, while the host
// tools and test frameworks keep the host's library.
//
// Include qvlibc headers after any host header in a translation unit.
#pragma once

#if defined(QV_HOST)
#define printf qv_printf
#define vprintf qv_vprintf
#define fprintf qv_fprintf
#define vfprintf qv_vfprintf
#define snprintf qv_snprintf
#define vsnprintf qv_vsnprintf
#define puts qv_puts
#define putchar qv_putchar
#define fputs qv_fputs
#define fputc qv_fputc
#define fflush qv_fflush
#define stdout qv_stdout
#define stderr qv_stderr
#define FILE qv_FILE
#define memchr qv_memchr
#define memcmp qv_memcmp
#define memcpy qv_memcpy
#define memmove qv_memmove
#define memset qv_memset
#define strchr qv_strchr
#define strrchr qv_strrchr
#define strlen qv_strlen
#define strnlen qv_strnlen
#define strcmp qv_strcmp
#define strncmp qv_strncmp
#define strstr qv_strstr
#define strtoul qv_strtoul
#define strtol qv_strtol
#define strtoull qv_strtoull
#define isspace qv_isspace
#define isdigit qv_isdigit
#define isxdigit qv_isxdigit
#define errno qv_errno
#define exit qv_exit
#endif
