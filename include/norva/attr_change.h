/*
 * The attribute-change request: every change of an inode's mode, owner,
 * group, size or times is one record handed to notify_change.
 */
#pragma once

#include <norva/time64.h>
#include <norva/types.h>

struct dentry;
struct inode;
struct mnt_idmap;

/* Which fields of the request are meant. */
#define ATTR_MODE         0x1u
#define ATTR_OWNER        0x2u
#define ATTR_GROUP        0x4u
#define ATTR_SIZE         0x8u
#define ATTR_ACCESS_TIME  0x10u
#define ATTR_MODIFY_TIME  0x20u
#define ATTR_CHANGE_TIME  0x40u
#define ATTR_ACCESS_GIVEN 0x80u
#define ATTR_MODIFY_GIVEN 0x100u
#define ATTR_TIMES_SET    0x10000u
#define ATTR_TOUCH        0x20000u

struct inode_attr_change {
	u32 valid;
	u16 mode;
	u32 owner;
	u32 group;
	s64 size;
	timespec64 access_time, modify_time, change_time;
};

extern "C" {
/* Validates and applies the change; the caller holds the inode lock. */
[[nodiscard]] int notify_change(mnt_idmap *idmap, dentry *d, inode_attr_change *change,
				inode **delegated);
}
