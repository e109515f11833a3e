/*
 * Copies between user and kernel memory. The user-copy component owns them;
 * until its fault-handled copy routines exist the library has their least
 * form (lib/early_services.cc).
 */
#pragma once

#include <norva/compiler.h>

extern "C" {
/*
 * The bytes not copied. The copy from user zero-fills what it could not
 * copy.
 */
[[nodiscard]] unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
}
