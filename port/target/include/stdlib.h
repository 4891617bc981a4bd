/* <stdlib.h> for the target build (libfdt's headers include it): the
   loader's own C subset. */
#pragma once
#include "qvlibc/stdlib.h"
