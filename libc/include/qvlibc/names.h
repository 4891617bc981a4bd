// Symbol names of the loader's C subset.
//
// On the target the subset provides the C names itself (libfdt links
// against them). On the host the loader's code shares the process with the
// host's C library, so every name of the subset is given a prefix there:
// the loader, and the tests that test it, call the subset, while the host
// tools and test frameworks keep the host's library.
//
// Include qvlibc headers after any host header in a translation unit
// (the host's own macros of these names are replaced here).
#pragma once

#if defined(QV_HOST)
#undef printf
#define printf qv_printf
#undef vprintf
#define vprintf qv_vprintf
#undef fprintf
#define fprintf qv_fprintf
#undef vfprintf
#define vfprintf qv_vfprintf
#undef snprintf
#define snprintf qv_snprintf
#undef vsnprintf
#define vsnprintf qv_vsnprintf
#undef puts
#define puts qv_puts
#undef putchar
#define putchar qv_putchar
#undef fputs
#define fputs qv_fputs
#undef fputc
#define fputc qv_fputc
#undef fflush
#define fflush qv_fflush
#undef stdout
#define stdout qv_stdout
#undef stderr
#define stderr qv_stderr
#undef FILE
#define FILE qv_FILE
#undef memchr
#define memchr qv_memchr
#undef memcmp
#define memcmp qv_memcmp
#undef memcpy
#define memcpy qv_memcpy
#undef memmove
#define memmove qv_memmove
#undef memset
#define memset qv_memset
#undef strchr
#define strchr qv_strchr
#undef strrchr
#define strrchr qv_strrchr
#undef strlen
#define strlen qv_strlen
#undef strnlen
#define strnlen qv_strnlen
#undef strcmp
#define strcmp qv_strcmp
#undef strncmp
#define strncmp qv_strncmp
#undef strstr
#define strstr qv_strstr
#undef strtoul
#define strtoul qv_strtoul
#undef strtol
#define strtol qv_strtol
#undef strtoull
#define strtoull qv_strtoull
#undef isspace
#define isspace qv_isspace
#undef isdigit
#define isdigit qv_isdigit
#undef isxdigit
#define isxdigit qv_isxdigit
#undef errno
#define errno qv_errno
#undef exit
#define exit qv_exit
#endif
