/* <string.h> for the target build (libfdt's headers include it): the
   loader's own C subset, which keeps the C names on the target. */
#pragma once
#include "qvlibc/string.h"
