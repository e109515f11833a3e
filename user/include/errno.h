/* The error variable of the C library; the numbers are the kernel's own. */
#pragma once

#include <norva/errno.h>

extern "C" {
extern int errno;
}
