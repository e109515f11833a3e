/*
 * Copies of the device-control ioctl's user records: either direction
 * fails with -EFAULT as a whole.
 */
#pragma once

#include <norva/errno.h>
#include <norva/types.h>
#include <norva/user_copy.h>

static inline int ethtool_copy_out(void *user, const void *v, u32 n)
{
	return _copy_to_user(user, v, n) ? -EFAULT : 0;
}

static inline int ethtool_copy_in(void *v, const void *user, u32 n)
{
	return _copy_from_user(v, user, n) ? -EFAULT : 0;
}

static inline u8 *ethtool_user_at(void *user, u32 offset)
{
	return static_cast<u8 *>(user) + offset;
}
