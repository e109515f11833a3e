/*
 * A run of attributes written without a check each: the caller takes the
 * room of the whole run at once (the sum of nla_room of each payload) and
 * writes the attributes in turn.
 */
#pragma once

#include <norva/netlink.h>

/* The aligned size of an attribute with len payload bytes. */
static constexpr u32 nla_room(u32 len)
{
	return netlink_align(NLA_HDRLEN + len);
}

/* Writes an attribute at at, in room already taken (its padding zeroed): the place after it. */
static inline u8 *nla_write_at(u8 *at, int type, const void *data, u32 len)
{
	u32 size = nla_room(len);
	if (size > NLA_HDRLEN + len)
		__builtin_memset(at + size - 4, 0, 4);
	auto *a = reinterpret_cast<netlink_attr *>(at);
	a->len = u16(NLA_HDRLEN + len);
	a->type = u16(type);
	__builtin_memcpy(at + NLA_HDRLEN, data, len);
	return at + size;
}

/* The header of an attribute of len payload bytes at at (len a multiple of 4): its payload. */
static inline u8 *nla_head_at(u8 *at, int type, u32 len)
{
	auto *a = reinterpret_cast<netlink_attr *>(at);
	a->len = u16(NLA_HDRLEN + len);
	a->type = u16(type);
	return at + NLA_HDRLEN;
}

template <typename T>
static inline u8 *nla_write_value_at(u8 *at, int type, T v)
{
	return nla_write_at(at, type, &v, sizeof(T));
}
