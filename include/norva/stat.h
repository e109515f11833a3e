/*
 * File status: the record a query fills (`stat_result`), the generic
 * filler and the statx attribute helpers file systems call from their
 * getattr, the inode byte counters, and the stat-family system calls with
 * the four user layouts of this 32-bit interface.
 */
#pragma once

#include <norva/time64.h>
#include <norva/types.h>
#include <norva/uidgid.h>

#include <asm/page.h>

struct inode;
struct mnt_idmap;
struct path;

/* Result-mask bits (the published statx values). */
#define STAT_MASK_TYPE           0x1u
#define STAT_MASK_MODE           0x2u
#define STAT_MASK_NLINK          0x4u
#define STAT_MASK_UID            0x8u
#define STAT_MASK_GID            0x10u
#define STAT_MASK_ATIME          0x20u
#define STAT_MASK_MTIME          0x40u
#define STAT_MASK_CTIME          0x80u
#define STAT_MASK_INO            0x100u
#define STAT_MASK_SIZE           0x200u
#define STAT_MASK_BLOCKS         0x400u
#define STAT_MASK_BASIC          0x7ffu
#define STAT_MASK_BTIME          0x800u
#define STAT_MASK_MNT_ID         0x1000u
#define STAT_MASK_DIOALIGN       0x2000u
#define STAT_MASK_MNT_ID_UNIQUE  0x4000u
#define STAT_MASK_SUBVOL         0x8000u
#define STAT_MASK_WRITE_ATOMIC   0x10000u
#define STAT_MASK_DIO_READ_ALIGN 0x20000u
#define STAT_MASK_CHANGE_COOKIE  0x40000000u
#define STAT_MASK_RESERVED       0x80000000u

/* Attribute bits. */
#define STAT_ATTR_COMPRESSED       0x4ull
#define STAT_ATTR_IMMUTABLE        0x10ull
#define STAT_ATTR_APPEND           0x20ull
#define STAT_ATTR_NODUMP           0x40ull
#define STAT_ATTR_ENCRYPTED        0x800ull
#define STAT_ATTR_AUTOMOUNT        0x1000ull
#define STAT_ATTR_MOUNT_ROOT       0x2000ull
#define STAT_ATTR_VERITY           0x100000ull
#define STAT_ATTR_DAX              0x200000ull
#define STAT_ATTR_WRITE_ATOMIC     0x400000ull
#define STAT_ATTR_CHANGE_MONOTONIC (1ull << 63)

/* The "at" flags of the stat family, and the sync-type bits. */
#define AT_STAT_NOFOLLOW     0x100u
#define AT_STAT_NO_AUTOMOUNT 0x800u
#define AT_STAT_SYNC_TYPE    0x6000u

/* One query's answer, zeroed before each query; ids are kernel ids (mount-mapped). */
/* Line-aligned, so that clearing it at every query is whole cache lines. */
struct alignas(L1_CACHE_BYTES) stat_result {
	u32 result_mask;
	u16 mode;
	u32 nlink;
	u32 blksize;
	u64 attributes;
	u64 attributes_mask;
	u64 ino;
	u32 dev;  /* internal encoding */
	u32 rdev; /* internal encoding */
	kuid_t uid;
	kgid_t gid;
	s64 size;
	timespec64 atime, mtime, ctime, btime;
	u64 blocks; /* 512-byte units */
	u64 mnt_id;
	u64 change_cookie;
	u64 subvol;
	u32 dio_mem_align, dio_offset_align, dio_read_offset_align;
	u32 atomic_write_unit_min, atomic_write_unit_max, atomic_write_unit_max_opt,
	    atomic_write_segments_max;
};

extern "C" {
/*
 * The generic filler: owners through the mount's id mapping, device,
 * number, mode, links, special device, size, times, block size and
 * blocks, and the change cookie when asked for. Its copies are one call
 * that makes no other, the parts that call out another.
 */
[[nodiscard]] bool generic_fillattr_fields(mnt_idmap *idmap, u32 request_mask, inode *i,
					   stat_result *stat);
void generic_fillattr_rest(mnt_idmap *idmap, u32 request_mask, inode *i, stat_result *stat);
static inline void generic_fillattr(mnt_idmap *idmap, u32 request_mask, inode *i, stat_result *stat)
{
	if (generic_fillattr_fields(idmap, request_mask, i, stat))
		generic_fillattr_rest(idmap, request_mask, i, stat);
}
void generic_fill_statx_attr(inode *i, stat_result *stat);
void generic_fill_statx_atomic_writes(stat_result *stat, u32 unit_min, u32 unit_max,
				      u32 unit_max_opt);
void fill_mg_cmtime(stat_result *stat, u32 request_mask, inode *i);
[[nodiscard]] int vfs_getattr_nosec(const path *p, stat_result *stat, u32 request_mask,
				    unsigned query_flags);
[[nodiscard]] int vfs_getattr(const path *p, stat_result *stat, u32 request_mask,
			      unsigned query_flags);

void inode_add_bytes(inode *i, s64 bytes);
void inode_sub_bytes(inode *i, s64 bytes);
void inode_set_bytes(inode *i, s64 bytes);
s64 inode_get_bytes(inode *i);

/* Calls 18, 84, 28 (old layout), 106-108, 195-197, 291, 383, 85 and 296. */
[[nodiscard]] long old_stat_call(const char *name, void *buf);
[[nodiscard]] long old_lstat_call(const char *name, void *buf);
[[nodiscard]] long old_fstat_call(u32 fd, void *buf);
[[nodiscard]] long stat_call(const char *name, void *buf);
[[nodiscard]] long lstat_call(const char *name, void *buf);
[[nodiscard]] long fstat_call(u32 fd, void *buf);
[[nodiscard]] long stat64_call(const char *name, void *buf);
[[nodiscard]] long lstat64_call(const char *name, void *buf);
[[nodiscard]] long fstat64_call(u32 fd, void *buf);
[[nodiscard]] long fstatat64_call(int dirfd, const char *name, void *buf, u32 flags);
[[nodiscard]] long statx_call(int dirfd, const char *name, u32 flags, u32 mask, void *buf);
[[nodiscard]] long readlink_call(const char *name, char *buf, int size);
[[nodiscard]] long readlinkat_call(int dirfd, const char *name, char *buf, int size);
}
