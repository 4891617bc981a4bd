/*
 * Classifies ASCII characters by comparison alone, without locale or table, so any int is
 * accepted, EOF included.
 */
#include "qvlibc/ctype.h"

extern "C" {

int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int isdigit(int c) { return c >= '0' && c <= '9'; }
int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // extern "C"
