// The ways a stop ends: the restart path behind the fatal-error routines
// (qvlibc/fatal.h), or, as "-onfail=" asks, a return to the firmware or a
// reset at once.
#pragma once

#include "loader/globals.h"

// Sets what a stop does from now on; with anything but Onfail::Key the
// fatal-error routines keep the stop's message for the firmware.
void set_onfail(Onfail mode);
