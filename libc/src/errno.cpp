/*
 * Defines errno as one plain global, zero at program start.
 */
#include "qvlibc/errno.h"

int errno;
