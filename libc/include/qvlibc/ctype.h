#pragma once

#include "qvlibc/names.h"

extern "C" {
// Blank, tab, newline, vertical tab, form feed, carriage return.
int isspace(int c);
int isdigit(int c);
int isxdigit(int c);
}
