/*
 * File status: the query of one path (the inode's getattr or the generic
 * filler, then the mount's facts), the inode byte counters, and the stat
 * family's calls. Each user layout is built zeroed in a kernel buffer,
 * checked for values it cannot hold before anything is copied, and copied
 * out in one piece.
 */
#include <norva/blkdev.h>
#include <norva/byteorder.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/pathname.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/insn_access.h>
#include <asm/user_limit.h>

// Serves the stat, statx and readlink calls and keeps an inode's block and byte counts. A stat
// call resolves a name or descriptor to a path, and vfs_getattr_nosec zeroes a stat_result and
// fills it from the inode's own getattr or the generic filler. Mount facts may be added only after
// that, since the zeroing would wipe them. If all went well, one of the four stat_copy functions
// turns the record into the caller's big-endian layout. The byte counters stand apart from this
// path and share the inode's lock.
extern "C" int overflow_uid, overflow_gid;

namespace
{

// Bits tested in the superblock's flags word. The first takes the access time out of result_mask,
// the second lets a request for the change cookie be answered.
constexpr u32 SB_NOATIME_FLAG = 0x400;
constexpr u32 SB_I_VERSION_FLAG = 0x800000;
constexpr u32 INODE_F_VERITY = 0x10000;
// The flags a path query accepts. stat_path_lookup refuses any other bit before it walks, so a new
// flag has to be added here as well as handled there.
constexpr u32 AT_ALLOWED =
    AT_STAT_NOFOLLOW | AT_STAT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STAT_SYNC_TYPE;

/* The new 32-bit device encoding and the old 16-bit one. */
u32 dev_new(u32 dev)
{
	return dev_encode32(dev);
}
u16 dev_old(u32 dev)
{
	// The major takes the high byte and the minor the low one: major 8, minor 1 gives 0x0801.
	return u16((dev_major(dev) << 8) | dev_minor(dev));
}

/* The owner and group as the caller's user namespace sees them. */
struct user_ids {
	u32 uid, gid;
};
[[gnu::always_inline]] inline user_ids user_ids_of(const stat_result *st)
{
	/* The caller's credentials read in place: this runs on every stat call. */
	user_namespace *ns = get_current()->cred->user_ns;
	// An id with no mapping in the caller's namespace comes back as the overflow id and not as an
	// error, so an unmapped owner does not make the call fail.
	return {from_kuid_munged(ns, st->uid), from_kgid_munged(ns, st->gid)};
}

/* The substitute of an id that the 16-bit fields of the old layout cannot hold. */
u16 old_id(u32 id, int overflow)
{
	// 65535 still fits and passes unchanged. 70000 would be cut to 4464, which may be another
	// user's id, so the overflow id goes out instead.
	return u16(id > 0xffff ? u32(overflow) : id);
}

// Eight 16-bit fields and four 32-bit ones make the 32 bytes. Users read them by position, so
// neither order nor width may change. Times are whole seconds, with no room for nanoseconds.
struct old_stat_layout {
	be16 dev, ino, mode, nlink, uid, gid, rdev, pad;
	be32 size, atime, mtime, ctime;
};
static_assert(sizeof(old_stat_layout) == 32);

// The link count is still 16 bits wide here; pad1 fills bytes 14 and 15 so that uid starts at 16,
// as the assertion below demands.
struct stat_layout {
	be32 dev, ino, mode;
	be16 nlink, pad1;
	be32 uid, gid, rdev, size, blksize, blocks;
	be32 atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns;
	be32 unused[2];
};
static_assert(sizeof(stat_layout) == 72);
static_assert(offsetof(stat_layout, uid) == 16 && offsetof(stat_layout, atime) == 40);

// Inode number, size and block count have 64 bits each, which spares this layout the range checks
// of the two older ones. The seconds of the times remain 32 bits wide.
struct stat64_layout {
	be32 dev_high, dev;
	be64 ino;
	be32 mode, nlink, uid, gid;
	be32 rdev_high, rdev;
	be64 pad;
	be64 size;
	be32 blksize, pad2;
	be64 blocks;
	be32 atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns;
	be32 unused[2];
};
static_assert(sizeof(stat64_layout) == 104);
static_assert(offsetof(stat64_layout, size) == 48 && offsetof(stat64_layout, atime) == 72);

// The pad brings each time to 16 bytes, so the four in statx_layout run from offset 64 to 128,
// where rdev_major begins.
struct statx_time {
	be64 sec;
	be32 nsec;
	be32 pad;
};

// The named fields end at byte 188 and the 17 spare words add 68, which makes 256. A field added
// at the end must take its room from spare, or the size assertion fails.
struct statx_layout {
	be32 mask, blksize;
	be64 attributes;
	be32 nlink, uid, gid;
	be16 mode, pad1;
	be64 ino, size, blocks, attributes_mask;
	statx_time atime, btime, ctime, mtime;
	be32 rdev_major, rdev_minor, dev_major, dev_minor;
	be64 mnt_id;
	be32 dio_mem_align, dio_offset_align;
	be64 subvol;
	be32 atomic_write_unit_min, atomic_write_unit_max, atomic_write_segments_max;
	be32 dio_read_offset_align, atomic_write_unit_max_opt;
	be32 spare[17];
};
static_assert(sizeof(statx_layout) == 256);
static_assert(offsetof(statx_layout, atime) == 64 && offsetof(statx_layout, rdev_major) == 128);
static_assert(offsetof(statx_layout, mnt_id) == 144 && offsetof(statx_layout, subvol) == 160);
static_assert(offsetof(statx_layout, atomic_write_unit_max_opt) == 184);

statx_time statx_time_of(timespec64 t)
{
	// A time before 1970 has negative seconds. The cast keeps the bits, so -1 goes out as all ones
	// and reads back as -1 in a signed field. The empty braces zero the pad.
	return {cpu_to_be64(u64(t.tv_sec)), cpu_to_be32(u32(t.tv_nsec)), {}};
}

int copy_layout(void *user_buf, const void *layout, size_t size)
{
	// _copy_to_user returns the number of bytes it could not copy, so any remainder becomes
	// -EFAULT. Part of the record may already have reached the user by then.
	return _copy_to_user(user_buf, layout, size) ? -EFAULT : 0;
}

/* Old-layout users are told to rebuild, five times after start-up. */
int old_stat_warnings = 5;

void old_stat_warn()
{
	if (old_stat_warnings <= 0)
		return;
	old_stat_warnings--;
	_printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n",
		get_current()->comm);
}

int stat_copy_old(const stat_result *st, void *user_buf)
{
	// The warning comes before the range check, so a call refused with -EOVERFLOW uses one up too.
	// A lookup that fails never gets here and uses none.
	old_stat_warn();
	// Anything wider is refused and not cut short: inode 65536 would otherwise read as 0. The size
	// stops at 2 GiB - 1, the largest value of a signed 32-bit field.
	if (st->ino > 0xffff || st->nlink >= 0x10000 || st->size > 0x7fffffff)
		return -EOVERFLOW;
	// The pad field is never assigned below but is copied out with the rest. Without the zeroing
	// it would carry old kernel stack bytes to the user.
	old_stat_layout l = {};
	l.dev = cpu_to_be16(dev_old(st->dev));
	l.ino = cpu_to_be16(u16(st->ino));
	l.mode = cpu_to_be16(st->mode);
	l.nlink = cpu_to_be16(u16(st->nlink));
	user_ids ids = user_ids_of(st);
	l.uid = cpu_to_be16(old_id(ids.uid, overflow_uid));
	l.gid = cpu_to_be16(old_id(ids.gid, overflow_gid));
	l.rdev = cpu_to_be16(dev_old(st->rdev));
	l.size = cpu_to_be32(u32(st->size));
	l.atime = cpu_to_be32(u32(st->atime.tv_sec));
	l.mtime = cpu_to_be32(u32(st->mtime.tv_sec));
	l.ctime = cpu_to_be32(u32(st->ctime.tv_sec));
	return copy_layout(user_buf, &l, sizeof(l));
}

int stat_copy_new(const stat_result *st, void *user_buf)
{
	// The inode number may now use all 32 bits, but links still end at 65535 and the size at 2 GiB
	// - 1. These tests must come before the narrowing casts below, which drop high bits silently.
	if (st->ino > 0xffffffffull || st->nlink > 0xffff || st->size > 0x7fffffff)
		return -EOVERFLOW;
	stat_layout l = {};
	l.dev = cpu_to_be32(dev_new(st->dev));
	l.ino = cpu_to_be32(u32(st->ino));
	l.mode = cpu_to_be32(st->mode);
	l.nlink = cpu_to_be16(u16(st->nlink));
	user_ids ids = user_ids_of(st);
	l.uid = cpu_to_be32(ids.uid);
	l.gid = cpu_to_be32(ids.gid);
	l.rdev = cpu_to_be32(dev_new(st->rdev));
	l.size = cpu_to_be32(u32(st->size));
	l.blksize = cpu_to_be32(st->blksize);
	l.blocks = cpu_to_be32(u32(st->blocks));
	l.atime = cpu_to_be32(u32(st->atime.tv_sec));
	l.atime_ns = cpu_to_be32(u32(st->atime.tv_nsec));
	l.mtime = cpu_to_be32(u32(st->mtime.tv_sec));
	l.mtime_ns = cpu_to_be32(u32(st->mtime.tv_nsec));
	l.ctime = cpu_to_be32(u32(st->ctime.tv_sec));
	l.ctime_ns = cpu_to_be32(u32(st->ctime.tv_nsec));
	return copy_layout(user_buf, &l, sizeof(l));
}

// Has no -EOVERFLOW case, unlike the two copies above: the only failure left is -EFAULT from the
// copy itself.
int stat_copy_64(const stat_result *st, void *user_buf)
{
	/* Every field named, the zero ones too: no separate clearing of the record. */
	const be32 zero32 = cpu_to_be32(0);
	user_ids ids = user_ids_of(st);
	const be64 zero64 = cpu_to_be64(0);
	stat64_layout l = {
	    .dev_high = zero32,
	    .dev = cpu_to_be32(dev_new(st->dev)),
	    .ino = cpu_to_be64(st->ino),
	    .mode = cpu_to_be32(st->mode),
	    .nlink = cpu_to_be32(st->nlink),
	    .uid = cpu_to_be32(ids.uid),
	    .gid = cpu_to_be32(ids.gid),
	    .rdev_high = zero32,
	    .rdev = cpu_to_be32(dev_new(st->rdev)),
	    .pad = zero64,
	    .size = cpu_to_be64(u64(st->size)),
	    .blksize = cpu_to_be32(st->blksize),
	    .pad2 = zero32,
	    .blocks = cpu_to_be64(st->blocks),
	    .atime = cpu_to_be32(u32(st->atime.tv_sec)),
	    .atime_ns = cpu_to_be32(u32(st->atime.tv_nsec)),
	    .mtime = cpu_to_be32(u32(st->mtime.tv_sec)),
	    .mtime_ns = cpu_to_be32(u32(st->mtime.tv_nsec)),
	    .ctime = cpu_to_be32(u32(st->ctime.tv_sec)),
	    .ctime_ns = cpu_to_be32(u32(st->ctime.tv_nsec)),
	    .unused = {zero32, zero32},
	};
	return copy_layout(user_buf, &l, sizeof(l));
}

int stat_copy_statx(const stat_result *st, void *user_buf)
{
	statx_layout l = {};
	// The change cookie is for callers inside the kernel. Its bit is taken out here even if a
	// getattr operation set it unasked, since the layout has no field to carry the value.
	l.mask = cpu_to_be32(st->result_mask & ~STAT_MASK_CHANGE_COOKIE);
	l.blksize = cpu_to_be32(st->blksize);
	// The monotonic attribute describes the change cookie, so it is hidden with it, here and in
	// attributes_mask below.
	l.attributes = cpu_to_be64(st->attributes & ~STAT_ATTR_CHANGE_MONOTONIC);
	l.nlink = cpu_to_be32(st->nlink);
	user_ids ids = user_ids_of(st);
	l.uid = cpu_to_be32(ids.uid);
	l.gid = cpu_to_be32(ids.gid);
	l.mode = cpu_to_be16(st->mode);
	l.ino = cpu_to_be64(st->ino);
	l.size = cpu_to_be64(u64(st->size));
	l.blocks = cpu_to_be64(st->blocks);
	l.attributes_mask = cpu_to_be64(st->attributes_mask & ~STAT_ATTR_CHANGE_MONOTONIC);
	l.atime = statx_time_of(st->atime);
	l.btime = statx_time_of(st->btime);
	l.ctime = statx_time_of(st->ctime);
	l.mtime = statx_time_of(st->mtime);
	l.rdev_major = cpu_to_be32(dev_major(st->rdev));
	l.rdev_minor = cpu_to_be32(dev_minor(st->rdev));
	l.dev_major = cpu_to_be32(dev_major(st->dev));
	l.dev_minor = cpu_to_be32(dev_minor(st->dev));
	l.mnt_id = cpu_to_be64(st->mnt_id);
	l.dio_mem_align = cpu_to_be32(st->dio_mem_align);
	l.dio_offset_align = cpu_to_be32(st->dio_offset_align);
	l.subvol = cpu_to_be64(st->subvol);
	l.atomic_write_unit_min = cpu_to_be32(st->atomic_write_unit_min);
	l.atomic_write_unit_max = cpu_to_be32(st->atomic_write_unit_max);
	l.atomic_write_segments_max = cpu_to_be32(st->atomic_write_segments_max);
	l.dio_read_offset_align = cpu_to_be32(st->dio_read_offset_align);
	l.atomic_write_unit_max_opt = cpu_to_be32(st->atomic_write_unit_max_opt);
	return copy_layout(user_buf, &l, sizeof(l));
}

/*
 * The generic filler's query, out of line, so that a query through an
 * inode's own operation keeps no registers across its call.
 */
[[gnu::noinline]] int getattr_generic(mnt_idmap *idmap, u32 request_mask, inode *i,
				      stat_result *stat)
{
	generic_fillattr(idmap, request_mask, i, stat);
	return 0;
}

/* A block device node: its inode's query, then its queue's statx fields. */
[[gnu::noinline]] int getattr_block_device(mnt_idmap *idmap, const path *p, stat_result *stat,
					   u32 request_mask, unsigned query_flags)
{
	inode *i = d_inode(p->dentry);
	if (i->ops && i->ops->getattr)
		TRY(i->ops->getattr(idmap, p, stat, request_mask, query_flags & AT_STAT_SYNC_TYPE));
	else
		generic_fillattr(idmap, request_mask, i, stat);
	// Comes after either query, so that what the queue reports is not overwritten by the inode's
	// filler.
	bdev_fill_statx(p, stat, request_mask);
	return 0;
}

} // namespace

extern "C" {

void fill_mg_cmtime(stat_result *stat, u32 request_mask, inode *i)
{
	// With neither time asked for, both bits leave result_mask and the ctime word is not marked as
	// queried. A later change of the inode can then do with a coarse timestamp.
	if (!(request_mask & (STAT_MASK_MTIME | STAT_MASK_CTIME))) {
		stat->result_mask &= ~(STAT_MASK_MTIME | STAT_MASK_CTIME);
		return;
	}
	stat->mtime = inode_get_mtime(i);
	stat->ctime.tv_sec = load_once(i->ctime_sec);
	u32 ns = load_once(i->ctime_nsec);
	// The flag records that someone has seen this ctime, so the next change must take a
	// distinguishable stamp. The fetch-or returns the word as it was before, which is the value to
	// report. If the flag is already there, the atomic write is spared.
	if (!(ns & CTIME_QUERIED))
		ns = __atomic_fetch_or(&i->ctime_nsec, CTIME_QUERIED, __ATOMIC_ACQ_REL);
	// The flag shares the word with the nanoseconds and has to be masked off, or the reported
	// value would be far out of range.
	stat->ctime.tv_nsec = long(ns & ~CTIME_QUERIED);
}

/*
 * The generic filler in two steps: the copies from the inode, ending with
 * the size read under disabled preemption (so that nothing else is live
 * across the call its end may make), then, only when the mount maps ids,
 * the times are multigrain or the change cookie is asked for, the parts
 * that call out.
 */
bool generic_fillattr_fields(mnt_idmap *idmap, u32 request_mask, inode *i, stat_result *stat)
{
	super_block *sb = i->sb;
	stat->uid = i->uid;
	stat->gid = i->gid;
	stat->dev = sb ? sb->dev : 0;
	stat->ino = i->ino;
	stat->mode = i->mode;
	stat->nlink = i->nlink;
	stat->rdev = i->rdev;
	/* The time words read in place: this runs on every stat call. */
	stat->atime = {load_once(i->atime_sec), long(load_once(i->atime_nsec))};
	stat->mtime = {load_once(i->mtime_sec), long(load_once(i->mtime_nsec))};
	stat->ctime = {load_once(i->ctime_sec), long(load_once(i->ctime_nsec) & ~CTIME_QUERIED)};
	// blkbits is a power of two's exponent: 12 gives 4096.
	stat->blksize = 1u << i->blkbits;
	stat->blocks = i->blocks;
	// Tells the caller whether generic_fillattr_rest must follow. The three conditions match the
	// three blocks of that function, so a change to one needs the same change in the other.
	bool rest =
	    idmap != &nop_mnt_idmap || (i->op_flags & IOP_MGTIME) ||
	    ((request_mask & STAT_MASK_CHANGE_COOKIE) && sb && (sb->flags & SB_I_VERSION_FLAG));
	preempt_disable();
	stat->size = i->size;
	preempt_enable();
	return rest;
}

void generic_fillattr_rest(mnt_idmap *idmap, u32 request_mask, inode *i, stat_result *stat)
{
	super_block *sb = i->sb;
	if (idmap != &nop_mnt_idmap) {
		user_namespace *fs_ns = sb ? sb->user_ns : nullptr;
		// Replaces the raw ids copied by generic_fillattr_fields with the ones this mount shows.
		// Under nop_mnt_idmap the raw ids are already right.
		stat->uid = {make_vfsuid(idmap, fs_ns, i->uid).val};
		stat->gid = {make_vfsgid(idmap, fs_ns, i->gid).val};
	}
	if (i->op_flags & IOP_MGTIME) {
		/* Not the plain copies: unset unless the request asks for them. */
		stat->mtime = stat->ctime = {};
		fill_mg_cmtime(stat, request_mask, i);
	}
	if ((request_mask & STAT_MASK_CHANGE_COOKIE) && sb && (sb->flags & SB_I_VERSION_FLAG)) {
		// The bit and the value are set together, so a caller may use change_cookie only when it
		// finds the bit in result_mask.
		stat->result_mask |= STAT_MASK_CHANGE_COOKIE;
		stat->change_cookie = inode_query_iversion(i);
	}
}

void generic_fill_statx_attr(inode *i, stat_result *stat)
{
	if (i->flags & INODE_F_IMMUTABLE)
		stat->attributes |= STAT_ATTR_IMMUTABLE;
	if (i->flags & INODE_F_APPEND)
		stat->attributes |= STAT_ATTR_APPEND;
	// The mask names the attributes this inode can report. A bit set here but clear in attributes
	// means "no", while a bit clear in both means "not known".
	stat->attributes_mask |= STAT_ATTR_IMMUTABLE | STAT_ATTR_APPEND;
}

void generic_fill_statx_atomic_writes(stat_result *stat, u32 unit_min, u32 unit_max,
				      u32 unit_max_opt)
{
	// Set even when unit_min is zero: the question was answered, and the answer is that atomic
	// writes are not available. Only the attribute at the end says that they are.
	stat->result_mask |= STAT_MASK_WRITE_ATOMIC;
	stat->attributes_mask |= STAT_ATTR_WRITE_ATOMIC;
	if (!unit_min)
		return;
	stat->atomic_write_unit_min = unit_min;
	stat->atomic_write_unit_max = unit_max;
	stat->atomic_write_unit_max_opt = unit_max_opt;
	stat->atomic_write_segments_max = 1;
	stat->attributes |= STAT_ATTR_WRITE_ATOMIC;
}

int vfs_getattr_nosec(const path *p, stat_result *stat, u32 request_mask, unsigned query_flags)
{
	inode *i = d_inode(p->dentry);
	/* The record zeroed by whole lines (it is line-aligned and a whole number of them). */
	static_assert(sizeof(*stat) % L1_CACHE_BYTES == 0);
	for (size_t line = 0; line < sizeof(*stat); line += L1_CACHE_BYTES)
		cache_line_zero(reinterpret_cast<u8 *>(stat) + line);
	// These defaults are in place before the inode's own query runs, so that a getattr operation
	// can add bits or take them away.
	stat->result_mask = STAT_MASK_BASIC;
	if (i->sb && (i->sb->flags & SB_NOATIME_FLAG))
		stat->result_mask &= ~STAT_MASK_ATIME;
	if (i->flags & INODE_F_AUTOMOUNT)
		stat->attributes |= STAT_ATTR_AUTOMOUNT;
	if (i->flags & INODE_F_VERITY)
		stat->attributes |= STAT_ATTR_VERITY;
	/* Set, not added to: the record was just zeroed. */
	stat->attributes_mask = STAT_ATTR_AUTOMOUNT | STAT_ATTR_DAX | STAT_ATTR_VERITY;
	// A path without a mount is allowed here and gets the identity mapping. stat_mount_complete,
	// in contrast, needs p->mnt.
	mnt_idmap *idmap = p->mnt ? p->mnt->idmap : &nop_mnt_idmap;
	if (mode_is_blk(i->mode)) [[unlikely]]
		return getattr_block_device(idmap, p, stat, request_mask, query_flags);
	// The operation sees only the sync bits; the lookup flags in query_flags have done their work
	// by now.
	if (i->ops && i->ops->getattr)
		return i->ops->getattr(idmap, p, stat, request_mask,
				       query_flags & AT_STAT_SYNC_TYPE);
	return getattr_generic(idmap, request_mask, i, stat);
}

int vfs_getattr(const path *p, stat_result *stat, u32 request_mask, unsigned query_flags)
{
	return vfs_getattr_nosec(p, stat, request_mask, query_flags);
}

// The count is held as 512-byte blocks plus a remainder in i->bytes that stays below 512. The lock
// keeps the two in step for inode_get_bytes.
void inode_add_bytes(inode *i, s64 bytes)
{
	spin_lock(&i->lock);
	i->blocks += u64(bytes) >> 9;
	u32 extra = i->bytes + u32(bytes & 511);
	// One carry is enough, since two remainders add up to 1022 at most. With 488 held, adding 100
	// gives 588: one more block and 76 left.
	if (extra >= 512) {
		i->blocks++;
		extra -= 512;
	}
	i->bytes = u16(extra);
	spin_unlock(&i->lock);
}

void inode_sub_bytes(inode *i, s64 bytes)
{
	spin_lock(&i->lock);
	i->blocks -= u64(bytes) >> 9;
	u32 part = u32(bytes & 511);
	// Too few bytes to subtract from, so a block is borrowed first. With 76 held, taking 200 turns
	// 76 into 588 and leaves 388. Subtracting before the borrow would wrap below zero.
	if (i->bytes < part) {
		i->blocks--;
		i->bytes = u16(i->bytes + 512);
	}
	i->bytes = u16(i->bytes - part);
	spin_unlock(&i->lock);
}

// Takes no lock, unlike its neighbours, so the caller must keep other users of the counters away.
// 1000 bytes become one block and a remainder of 488.
void inode_set_bytes(inode *i, s64 bytes)
{
	i->blocks = u64(bytes) >> 9;
	i->bytes = u16(bytes & 511);
}

s64 inode_get_bytes(inode *i)
{
	spin_lock(&i->lock);
	// Both parts are read under one lock hold; between them an update could move 512 bytes from
	// one to the other and be counted twice or not at all.
	s64 v = s64(i->blocks << 9) + i->bytes;
	spin_unlock(&i->lock);
	return v;
}

} // extern "C"

namespace
{

/* The mount's id (or its unique id when asked) and whether the dentry is its root. */
void stat_mount_complete(const path *p, stat_result *stat, u32 request_mask)
{
	mount *m = real_mount(p->mnt);
	// Both ids share the mnt_id field, so exactly one of the two bits is set to tell the reader
	// which kind it got. The plain id is given even when the request did not ask for it.
	if (request_mask & STAT_MASK_MNT_ID_UNIQUE) {
		stat->mnt_id = m->unique_id;
		stat->result_mask |= STAT_MASK_MNT_ID_UNIQUE;
	} else {
		stat->mnt_id = u64(s64(m->id));
		stat->result_mask |= STAT_MASK_MNT_ID;
	}
	if (p->dentry == p->mnt->root)
		stat->attributes |= STAT_ATTR_MOUNT_ROOT;
	stat->attributes_mask |= STAT_ATTR_MOUNT_ROOT;
}

int stat_path_lookup(int dirfd, pathname *name, u32 flags, stat_result *stat, u32 request_mask)
{
	// Tested before the walk, so a bad flag gives -EINVAL even if the name does not exist.
	if (flags & ~AT_ALLOWED)
		return -EINVAL;
	unsigned walk = 0;
	if (!(flags & AT_STAT_NOFOLLOW))
		walk |= WALK_FOLLOW;
	if (!(flags & AT_STAT_NO_AUTOMOUNT))
		walk |= WALK_AUTOMOUNT;
	if (flags & AT_EMPTY_PATH)
		walk |= WALK_EMPTY;
	path p;
	/* The walk repeats itself once, revalidating, after a stale answer. */
	int err = path_lookup_by_name(dirfd, name, walk, &p, nullptr);
	if (err)
		return err;
	// The path's reference is held until path_put below, because both the query and the mount's
	// facts read through its dentry and mount. The name stays the caller's to release.
	err = vfs_getattr(&p, stat, request_mask, flags);
	if (!err)
		stat_mount_complete(&p, stat, request_mask);
	path_put(&p);
	return err;
}

/* The descriptor's own file (path-only files count). */
int stat_descriptor(int fd, stat_result *stat, u32 request_mask, unsigned flags, bool complete)
{
	// A negative descriptor turns into a very large unsigned number here and finds no file, which
	// ends in -EBADF.
	fd_ref r = fdget_raw(u32(fd));
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	int err = vfs_getattr(&f->f_path, stat, request_mask, flags);
	// Only statx passes complete as true; the older layouts have no field for a mount id or
	// attributes.
	if (!err && complete)
		stat_mount_complete(&f->f_path, stat, request_mask);
	// The file's path is used up to this point, so the reference may not be dropped earlier.
	fd_ref_release(r);
	return err;
}

/*
 * The name of an "at" call: an error, null for "no name" (AT_EMPTY_PATH
 * with a null or empty string), or the fetched name.
 */
pathname *stat_name_fetch(const char *user_name, u32 flags)
{
	// Without AT_EMPTY_PATH a null or empty string is left to the ordinary fetch to refuse. Null
	// is therefore a sign to the callers that the descriptor itself is meant.
	if (!(flags & AT_EMPTY_PATH))
		return pathname_from_user(user_name);
	if (!user_name)
		return nullptr;
	return pathname_maybe_empty(user_name);
}

/* By name with the basic mask; the stat, lstat and stat64 families. */
int stat_by_name(const char *user_name, u32 flags, stat_result *stat)
{
	pathname *name = pathname_from_user(user_name);
	if (is_error_ptr(name))
		return int(ptr_error(name));
	int err = stat_path_lookup(WALK_AT_CWD, name, flags, stat, STAT_MASK_BASIC);
	pathname_put(name);
	return err;
}

// The copy function is a template argument, so each layout gets its own instance with a direct
// call and no function pointer.
template <int (*copy)(const stat_result *, void *)>
long stat_name_call(const char *user_name, u32 flags, void *buf)
{
	// Left uninitialised on purpose, as vfs_getattr_nosec zeroes it. If the lookup fails before
	// that, copy is not called and nothing reads it.
	stat_result st;
	int err = stat_by_name(user_name, flags, &st);
	return err ? err : copy(&st, buf);
}

template <int (*copy)(const stat_result *, void *)>
long stat_fd_call(u32 fd, void *buf)
{
	stat_result st;
	int err = stat_descriptor(int(fd), &st, STAT_MASK_BASIC, 0, false);
	return err ? err : copy(&st, buf);
}

} // namespace

extern "C" {

long old_stat_call(const char *name, void *buf)
{
	return stat_name_call<stat_copy_old>(name, 0, buf);
}
long old_lstat_call(const char *name, void *buf)
{
	return stat_name_call<stat_copy_old>(name, AT_STAT_NOFOLLOW, buf);
}
long old_fstat_call(u32 fd, void *buf)
{
	return stat_fd_call<stat_copy_old>(fd, buf);
}
long stat_call(const char *name, void *buf)
{
	return stat_name_call<stat_copy_new>(name, 0, buf);
}
long lstat_call(const char *name, void *buf)
{
	return stat_name_call<stat_copy_new>(name, AT_STAT_NOFOLLOW, buf);
}
long fstat_call(u32 fd, void *buf)
{
	return stat_fd_call<stat_copy_new>(fd, buf);
}
long stat64_call(const char *name, void *buf)
{
	return stat_name_call<stat_copy_64>(name, 0, buf);
}
long lstat64_call(const char *name, void *buf)
{
	return stat_name_call<stat_copy_64>(name, AT_STAT_NOFOLLOW, buf);
}
long fstat64_call(u32 fd, void *buf)
{
	return stat_fd_call<stat_copy_64>(fd, buf);
}

long fstatat64_call(int dirfd, const char *user_name, void *buf, u32 flags)
{
	pathname *name = stat_name_fetch(user_name, flags);
	if (is_error_ptr(name))
		return ptr_error(name);
	stat_result st;
	int err;
	// No name and a negative dirfd, such as WALK_AT_CWD, means no descriptor can be looked up. An
	// empty kernel name is walked from dirfd instead, which AT_EMPTY_PATH permits.
	if (name || dirfd < 0) {
		if (!name)
			name = pathname_from_kernel("");
		err = is_error_ptr(name)
			  ? int(ptr_error(name))
			  : stat_path_lookup(dirfd, name, flags | AT_STAT_NO_AUTOMOUNT, &st,
					     STAT_MASK_BASIC);
		pathname_put(name);
	} else {
		// stat_descriptor does not look at unknown flags, so this branch makes the test that
		// stat_path_lookup makes for the other one.
		if (flags & ~AT_ALLOWED)
			return -EINVAL;
		err = stat_descriptor(dirfd, &st, STAT_MASK_BASIC, flags, false);
	}
	return err ? err : stat_copy_64(&st, buf);
}

long statx_call(int dirfd, const char *user_name, u32 flags, u32 mask, void *buf)
{
	if (mask & STAT_MASK_RESERVED)
		return -EINVAL;
	// The sync bits ask for opposite things, so setting them all is refused; one alone or none is
	// fine.
	if ((flags & AT_STAT_SYNC_TYPE) == AT_STAT_SYNC_TYPE)
		return -EINVAL;
	// Dropped without an error: a program that sets every bit still gets an answer, and the inode
	// is not asked for its cookie.
	mask &= ~STAT_MASK_CHANGE_COOKIE;
	pathname *name = stat_name_fetch(user_name, flags);
	if (is_error_ptr(name))
		return ptr_error(name);
	stat_result st;
	int err;
	if (name || dirfd < 0) {
		if (!name)
			name = pathname_from_kernel("");
		err = is_error_ptr(name) ? int(ptr_error(name))
					 : stat_path_lookup(dirfd, name, flags, &st, mask);
		pathname_put(name);
	} else {
		// No walk takes place here, so the automount flag has no meaning and is taken out.
		err = stat_descriptor(dirfd, &st, mask, flags & ~AT_STAT_NO_AUTOMOUNT, true);
	}
	return err ? err : stat_copy_statx(&st, buf);
}

long readlinkat_call(int dirfd, const char *user_name, char *buf, int size)
{
	if (size <= 0)
		return -EINVAL;
	// An empty name is accepted so that a descriptor opened on a symbolic link itself can be read.
	// The walk below has no WALK_FOLLOW, so a link at the end of the name is not followed either.
	pathname *name = pathname_from_user_flags(user_name, WALK_EMPTY);
	if (is_error_ptr(name))
		return ptr_error(name);
	// Noted now because the name is released before the answer is chosen.
	bool empty = !name->chars[0];
	path p;
	int err = path_lookup_by_name(dirfd, name, WALK_EMPTY, &p, nullptr);
	pathname_put(name);
	if (err)
		return err;
	inode *i = d_inode(p.dentry);
	// An inode that is no symbolic link but has a readlink operation can be read as well. The
	// result of vfs_readlink, a length or an error, goes back as it is.
	if (d_is_symlink(p.dentry) || (i && i->ops && i->ops->readlink)) {
		touch_atime(&p);
		err = vfs_readlink(p.dentry, buf, size);
	} else {
		// An empty name on something that is not a link reports -ENOENT; a real name gives
		// -EINVAL.
		err = empty ? -ENOENT : -EINVAL;
	}
	path_put(&p);
	return err;
}

long readlink_call(const char *name, char *buf, int size)
{
	return readlinkat_call(WALK_AT_CWD, name, buf, size);
}

} // extern "C"
