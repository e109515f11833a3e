/*
 * For host tests: the kernel's (PowerPC) error numbers in place of the
 * host's. Include it first, before any host header.
 */
#pragma once

#include <cerrno>

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmacro-redefined"
#include <norva/errno.h>
#pragma clang diagnostic pop
