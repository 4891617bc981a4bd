/*
 * Declares the subset's error variable, which names.h renames to qv_errno on the host.
 */
#pragma once

#include "qvlibc/names.h"

#define QV_EBADF 9
#define QV_ERANGE 34

extern "C" int errno;
