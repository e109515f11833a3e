/*
 * The time-setting calls: utime, utimes, futimesat and both utimensat
 * forms, all through vfs_utimes.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/time64.h>
#include <norva/types.h>

struct path;

/* Nanosecond values with a meaning of their own. */
constexpr long UTIMES_NOW = 0x3fffffff;
constexpr long UTIMES_OMIT = 0x3ffffffe;

extern "C" {
/* times: access then modification time, or null for "now". User records are big-endian. */
[[nodiscard]] int vfs_utimes(const path *p, timespec64 *times);
[[nodiscard]] int utimes_at(int dirfd, const char *user_path, timespec64 *times, int flags);

long utime_call(const char *user_path, const be32 *user_times);
long utimes_call(const char *user_path, const be32 *user_times);
long futimesat_call(int dirfd, const char *user_path, const be32 *user_times);
long utimensat32_call(int dirfd, const char *user_path, const void *user_times, int flags);
long utimensat_call(int dirfd, const char *user_path, const void *user_times, int flags);
}
