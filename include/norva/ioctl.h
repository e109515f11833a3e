/* The ioctl call's dispatch: the commands every file understands, then the file's own. */
#pragma once

#include <norva/types.h>

struct file;
struct inode;

/* Generic commands (PowerPC numbering). */
constexpr unsigned FIOCLEX = 0x20006601, FIONCLEX = 0x20006602, FIONBIO = 0x8004667E,
		   FIOASYNC = 0x8004667D, FIOQSIZE = 0x40086680, FIGETBSZ = 0x20000002,
		   FIONREAD = 0x4004667F;

/* Freezing, extent maps, block maps, space reservation and file-system identity. */
constexpr unsigned FIFREEZE = 0xC0045877, FITHAW = 0xC0045878, FS_IOC_FIEMAP = 0xC020660B,
		   FIBMAP = 0x20000001, FICLONE = 0x80049409, FICLONERANGE = 0x8020940D,
		   FIDEDUPERANGE = 0xC0189436, FS_IOC_RESVSP = 0x80305828,
		   FS_IOC_RESVSP64 = 0x8030582A, FS_IOC_UNRESVSP = 0x80305829,
		   FS_IOC_UNRESVSP64 = 0x8030582B, FS_IOC_ZERO_RANGE = 0x80305839,
		   FS_IOC_GETFSUUID = 0x40111500, FS_IOC_GETFSSYSFSPATH = 0x40811501;

/* The kernel side of one FIEMAP call; flags hold the refused flags on return. */
struct fiemap_request {
	u32 flags;
	u32 mapped;
	u32 max_extents; /* 0: only count */
	void *extents;   /* the user's array of 56-byte extents */
};

/* Extent flags and request flags. */
constexpr u32 FIEMAP_EXTENT_LAST = 0x1, FIEMAP_EXTENT_UNKNOWN = 0x2, FIEMAP_EXTENT_DELALLOC = 0x4,
	      FIEMAP_EXTENT_ENCODED = 0x8, FIEMAP_EXTENT_ENCRYPTED = 0x80,
	      FIEMAP_EXTENT_NOT_ALIGNED = 0x100, FIEMAP_EXTENT_INLINE = 0x200,
	      FIEMAP_EXTENT_TAIL = 0x400, FIEMAP_EXTENT_UNWRITTEN = 0x800,
	      FIEMAP_EXTENT_MERGED = 0x1000, FIEMAP_EXTENT_SHARED = 0x2000;
constexpr u32 FIEMAP_FLAG_SYNC = 0x1, FIEMAP_FLAG_XATTR = 0x2;
/* The largest extent array whose byte size fits 32 bits. */
constexpr u32 FIEMAP_MAX_EXTENTS = 0x4924924;

/* The open flag FIONBIO changes (FIOASYNC changes OPEN_ASYNC). */
constexpr u32 FILE_O_NONBLOCK = 0x800;

/* A file's ioctl operation, reached through its untyped slot. */
typedef long (*file_ioctl_fn)(file *f, unsigned cmd, unsigned long arg);

extern "C" {
/*
 * ioctl on an open file of descriptor fd: close_on_exec is the descriptor's
 * flag (set or cleared by FIOCLEX and FIONCLEX).
 */
[[nodiscard]] long ioctl_dispatch(file *f, int fd, bool *close_on_exec, unsigned cmd,
				  unsigned long arg);
/* The ioctl call (number 54): -EBADF for a descriptor without a file (or a path-only one). */
[[nodiscard]] long ioctl_call(unsigned fd, unsigned cmd, unsigned long arg);
/* At the start of a file system's fiemap: 0, -EINVAL, -EFBIG, -EBADR or a write-back error. */
[[nodiscard]] int fiemap_prep(inode *i, fiemap_request *req, u64 start, u64 *len, u32 supported);
/* 0 to go on, 1 to stop (the array is full or the extent was the last), -EFAULT. */
[[nodiscard]] int fiemap_fill_next_extent(fiemap_request *req, u64 logical, u64 physical, u64 len,
					  u32 flags);
}
