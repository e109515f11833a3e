/*
 * ioctl dispatch: the generic commands that every file understands, then
 * the file's own ioctl operation; the extent-map helpers file systems call
 * from their fiemap. Freezing, cloning and deduplication have no file
 * system that supports them yet: their commands answer as such a file
 * system's would. Attribute flags go to fs/fileattr.cc; the identity
 * requests answer from the super block's identifier and settings name.
 */
#include <norva/byteorder.h>
#include <norva/dcache.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/fileattr.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/super_freeze.h>
#include <norva/ioctl.h>
#include <norva/remap.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/stat.h>
#include <norva/user_copy.h>

namespace
{

// Answers ioctl requests in layers: ioctl_call turns the descriptor into a held file,
// ioctl_dispatch tries the generic commands, regular_file_ioctl those of regular files, and
// file_ioctl asks the file's own operation last. Between the layers -ENOIOCTLCMD means "not mine,
// try the next one", and file_ioctl finally turns it into -ENOTTY. The extent-map, reservation and
// clone records are big-endian in user memory and converted here, while plain int arguments are
// copied as they are. The fiemap helpers work the other way round: a file system's fiemap, called
// from ioctl_extent_map, calls them to check the request and to emit extents.
int get_int(unsigned long arg, int *v)
{
	return _copy_from_user(v, reinterpret_cast<const void *>(arg), sizeof(*v)) ? -EFAULT : 0;
}

// T fixes how many bytes land in user memory, so callers name it explicitly: int writes 4 bytes
// for FIGETBSZ, s64 writes 8 for FIOQSIZE.
template <typename T>
int put_value(unsigned long arg, T v)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

long file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	const file_ops *ops = f->ops;
	if (!ops || !ops->ioctl)
		return -ENOTTY;
	// The table keeps the operation under a generic slot type, so it must be cast back to its real
	// signature before the call.
	long ret = reinterpret_cast<file_ioctl_fn>(ops->ioctl)(f, cmd, arg);
	return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

long set_async(file *f, int fd, unsigned long arg)
{
	int on;
	TRY(get_int(arg, &on));
	bool was = f->flags & OPEN_ASYNC;
	// Any nonzero value counts as on, so 2 equals a set flag. An unchanged state succeeds even for
	// a file without async_notify, because this test comes first.
	if (bool(on) == was)
		return 0;
	const file_ops *ops = f->ops;
	if (!ops || !ops->async_notify)
		return -ENOTTY;
	int ret = ops->async_notify(fd, f, on);
	// A positive result is success. The flag changes only after this point, so a refused
	// notification leaves it as it was.
	if (ret < 0)
		return ret;
	// Atomic bit updates keep a concurrent change of another bit in the same word from being lost.
	if (on)
		__atomic_fetch_or(&f->flags, OPEN_ASYNC, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&f->flags, ~OPEN_ASYNC, __ATOMIC_RELAXED);
	return 0;
}

/* The 32-byte FIEMAP header and the 56-byte extent, as the user lays them out. */
struct fiemap_header {
	be64 start, length;
	be32 flags, mapped, count, reserved;
};
// The size is part of the user interface, and it also makes "user + 1" in ioctl_extent_map the
// address of the first extent slot.
static_assert(sizeof(fiemap_header) == 32);
struct fiemap_extent_record {
	be64 logical, physical, length;
	be64 reserved64[2];
	be32 flags;
	be32 reserved[3];
};
// 3 * 8 + 2 * 8 + 4 + 3 * 4 = 56; this is also the stride with which fiemap_fill_next_extent steps
// through the user's array.
static_assert(sizeof(fiemap_extent_record) == 56);

long ioctl_extent_map(file *f, unsigned long arg)
{
	inode *i = f->f_inode;
	if (!i || !i->ops || !i->ops->fiemap)
		return -EOPNOTSUPP;
	auto *user = reinterpret_cast<fiemap_header *>(arg);
	fiemap_header h;
	if (_copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	if (be32_to_cpu(h.count) > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	// The mapped count starts at 0 whatever the user sent. A count of 0 is valid and asks only for
	// the number of extents.
	fiemap_request req = {be32_to_cpu(h.flags), 0, be32_to_cpu(h.count), user + 1};
	long ret = i->ops->fiemap(i, &req, be64_to_cpu(h.start), be64_to_cpu(h.length));
	// The header goes back even when fiemap failed: after -EBADR its flags field tells the caller
	// which flags were refused.
	h.flags = cpu_to_be32(req.flags);
	h.mapped = cpu_to_be32(req.mapped);
	if (_copy_to_user(user, &h, sizeof(h)))
		ret = -EFAULT;
	return ret;
}

/* FIBMAP: the block behind a file block, or 0 written back on any error. */
long ioctl_block_map(file *f, unsigned long arg)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int block;
	TRY(get_int(arg, &block));
	if (block < 0)
		return -EINVAL;
	page_cache_mapping *m = f->mapping;
	long ret = 0;
	u64 mapped = 0;
	if (!m || !m->ops || !m->ops->bmap) {
		// No early return here: the error still has to pass the write-back of 0 below.
		ret = -EINVAL;
	} else {
		mapped = m->ops->bmap(m, u64(block));
		// The answer travels in an int, so block 0x80000000 is already too large and yields
		// -ERANGE with 0 written.
		if (mapped > 0x7fffffff) {
			// The state is static and so shared by all callers: at most 10 messages in 5 seconds.
			static DEFINE_RATELIMIT_STATE(truncated, 5 * HZ, 10);
			if (__ratelimit(&truncated))
				_printk(KERN_WARNING
					"[%s/%d] FS: %s File: %s would truncate fibmap result\n",
					get_current()->comm, get_current()->pid,
					f->f_inode->sb ? f->f_inode->sb->id : "",
					f->f_path.dentry ? f->f_path.dentry->name.name : "");
			ret = -ERANGE;
		}
	}
	// A fault while writing back replaces whatever error was found before.
	TRY(put_value<int>(arg, ret ? 0 : int(mapped)));
	return ret;
}

/* The 48-byte reservation record: type, whence, start and length. */
struct reservation_record {
	be16 type, whence;
	be32 pad;
	be64 start, length;
	be32 sysid, pid;
	be32 reserved[4];
};
static_assert(sizeof(reservation_record) == 48);

long ioctl_reserve_space(file *f, int mode, unsigned long arg)
{
	reservation_record r;
	if (_copy_from_user(&r, reinterpret_cast<const void *>(arg), sizeof(r)))
		return -EFAULT;
	s64 start = s64(be64_to_cpu(r.start));
	// Turns a relative start into an absolute one: start 20 with SEEK_CUR at position 100 becomes
	// 120. The record's type, sysid and pid are not looked at.
	switch (s16(be16_to_cpu(r.whence))) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		start += f->pos;
		break;
	case SEEK_END:
		start += f->f_inode->size;
		break;
	default:
		return -EINVAL;
	}
	constexpr int KEEP_SIZE = 1;
	// Callers pass 0, 2 or 0x10, so the modes that reach vfs_fallocate are 1, 3 and 0x11.
	return vfs_fallocate(f, mode | KEEP_SIZE, start, s64(be64_to_cpu(r.length)));
}

/* Freezing and thawing by a user holder: the capability, then a file system that can freeze. */
long ioctl_freeze(file *f, bool thaw)
{
	super_block *sb = f->f_inode ? f->f_inode->sb : nullptr;
	if (!ns_capable(sb ? sb->user_ns : nullptr, CAP_SYS_ADMIN))
		return -EPERM;
	// Thawing is subject to the same test as freezing: a file system with neither freeze operation
	// gets -EOPNOTSUPP for both commands.
	if (!sb->ops || (!sb->ops->fs_freeze && !sb->ops->super_freeze))
		return -EOPNOTSUPP;
	// The file system's own super_thaw or super_freeze takes precedence; one that has only
	// fs_freeze goes through the generic functions.
	if (thaw)
		return sb->ops->super_thaw ? sb->ops->super_thaw(sb, FREEZE_USER)
					   : thaw_super(sb, FREEZE_USER, nullptr);
	return sb->ops->super_freeze ? sb->ops->super_freeze(sb, FREEZE_USER)
				     : freeze_super(sb, FREEZE_USER, nullptr);
}

/* Deduplication: the record is read whole, run, and its per-target results copied back. */
long ioctl_dedupe(file *f, unsigned long arg)
{
	be16 count;
	if (_copy_from_user(&count, reinterpret_cast<const u8 *>(arg) + 16, sizeof(count)))
		return -EFAULT;
	size_t size = sizeof(dedupe_request) + sizeof(dedupe_target) * size_t(be16_to_cpu(count));
	if (size > 4096)
		return -ENOMEM;
	auto *req = static_cast<dedupe_request *>(kmalloc(size, GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	long ret = 0;
	if (_copy_from_user(req, reinterpret_cast<const void *>(arg), size))
		ret = -EFAULT;
	if (!ret)
		ret = vfs_dedupe_request(f, req);
	if (!ret && _copy_to_user(reinterpret_cast<void *>(arg), req, size))
		ret = -EFAULT;
	// Errors after the allocation are gathered in ret instead of returned, so that each path frees
	// the buffer here.
	kfree(req);
	return ret;
}

/* The super block's identifier: {length, 16 bytes}. */
long ioctl_get_fs_uuid(const super_block *sb, unsigned long arg)
{
	if (!sb || !sb->uuid_len)
		return -ENOTTY;
	// The rest of the array is zeroed, so an 8-byte identifier gives 8, its bytes, then 8 zeros,
	// and no stale stack bytes reach the user. uuid_len must not exceed 16.
	u8 record[17] = {sb->uuid_len};
	memcpy(record + 1, sb->uuid, sb->uuid_len);
	return _copy_to_user(reinterpret_cast<void *>(arg), record, sizeof(record)) ? -EFAULT : 0;
}

/* The super block's settings-tree path, "<type>/<name>": {length, 128 characters}. */
long ioctl_get_fs_sysfs_path(const super_block *sb, unsigned long arg)
{
	if (!sb || !sb->sysfs_name[0])
		return -ENOTTY;
	// Zeroed for the same reason: all 129 bytes are copied out. snprintf cuts the path at 127
	// characters plus the terminator.
	char record[129] = {};
	(void)snprintf(record + 1, sizeof(record) - 1, "%s/%s", sb->type->name, sb->sysfs_name);
	// Measured in the buffer rather than taken from snprintf, whose result would count characters
	// that were cut off. "demo/tda1" gives 9, and the largest value, 127, fits a char.
	record[0] = char(strlen(record + 1));
	return _copy_to_user(reinterpret_cast<void *>(arg), record, sizeof(record)) ? -EFAULT : 0;
}

/* Commands only regular files that are not anonymous inodes get. */
long regular_file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case FIBMAP:
		return ioctl_block_map(f, arg);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_reserve_space(f, 0, arg);
	case FS_IOC_UNRESVSP:
	case FS_IOC_UNRESVSP64:
		return ioctl_reserve_space(f, 2, arg);
	case FS_IOC_ZERO_RANGE:
		return ioctl_reserve_space(f, 0x10, arg);
	}
	return -ENOIOCTLCMD;
}

// Inodes with this flag skip regular_file_ioctl even if their mode says regular, so FIBMAP on one
// goes to the file's own operation.
constexpr u32 INODE_F_ANONYMOUS = 0x80000;

} // namespace

extern "C" {

// A file system calls this before it emits extents. It may shorten *len in place, so the walk must
// use the updated value.
int fiemap_prep(inode *i, fiemap_request *req, u64 start, u64 *len, u32 supported)
{
	if (!*len)
		return -EINVAL;
	u64 maximum = u64(i->sb ? i->sb->maxbytes : NON_LARGE_FILE_MAX);
	if (start >= maximum)
		return -EFBIG;
	// Compared by subtraction because start + *len could wrap for a length of ~0. With a maximum
	// of 1000, start 600 and length 500, 500 < 600 holds and the length becomes 400.
	if (*len > maximum || maximum - *len < start)
		*len = maximum - start;
	// The sync flag is accepted whether or not the file system lists it; the xattr flag only if it
	// does.
	u32 allowed = (supported & (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)) | FIEMAP_FLAG_SYNC;
	if (req->flags & ~allowed) {
		// Leaves just the refused bits for ioctl_extent_map to copy back: sync and xattr requested
		// with only sync supported leaves xattr.
		req->flags &= ~allowed;
		return -EBADR;
	}
	// Writes back the whole file, not just the requested range, before the file system looks up
	// its extents.
	if (req->flags & FIEMAP_FLAG_SYNC)
		return filemap_write_and_wait_range(i->mapping, 0, 0x7fffffffffffffffll);
	return 0;
}

// Returns 0 to go on, 1 to stop the walk and a negative error on a fault. The 1 is not an error,
// and a fiemap operation has to turn it into 0.
int fiemap_fill_next_extent(fiemap_request *req, u64 logical, u64 physical, u64 len, u32 flags)
{
	// Count-only request: nothing is written, and only the last extent stops the walk.
	if (!req->max_extents) {
		req->mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	// Guards the user's array against a caller that goes on after a 1.
	if (req->mapped >= req->max_extents)
		return 1;
	// Some flags imply a more general one, added here so that file systems need not set both.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_INLINE | FIEMAP_EXTENT_TAIL))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;
	fiemap_extent_record e = {};
	e.logical = cpu_to_be64(logical);
	e.physical = cpu_to_be64(physical);
	e.length = cpu_to_be64(len);
	e.flags = cpu_to_be32(flags);
	auto *array = static_cast<fiemap_extent_record *>(req->extents);
	if (_copy_to_user(array + req->mapped, &e, sizeof(e)))
		return -EFAULT;
	// Counted only after a successful copy, so mapped never includes an extent the user did not
	// get.
	req->mapped++;
	return (req->mapped == req->max_extents || (flags & FIEMAP_EXTENT_LAST)) ? 1 : 0;
}

} // extern "C"

// The close-on-exec state is changed only through the pointer; ioctl_call carries it to the
// descriptor table.
extern "C" long ioctl_dispatch(file *f, int fd, bool *close_on_exec, unsigned cmd,
			       unsigned long arg)
{
	inode *i = f->f_inode;
	switch (cmd) {
	case FIOCLEX:
		*close_on_exec = true;
		return 0;
	case FIONCLEX:
		*close_on_exec = false;
		return 0;
	case FIONBIO: {
		int on;
		TRY(get_int(arg, &on));
		if (on)
			__atomic_fetch_or(&f->flags, FILE_O_NONBLOCK, __ATOMIC_RELAXED);
		else
			__atomic_fetch_and(&f->flags, ~FILE_O_NONBLOCK, __ATOMIC_RELAXED);
		return 0;
	}
	case FIOASYNC:
		return set_async(f, fd, arg);
	case FIOQSIZE:
		if (!i || !(mode_is_dir(i->mode) || mode_is_reg(i->mode) || mode_is_lnk(i->mode)))
			return -ENOTTY;
		return put_value<s64>(arg, inode_get_bytes(i));
	case FIGETBSZ: {
		if (!i || !i->sb || !i->sb->blocksize_bits)
			return -EINVAL;
		// With blocksize_bits 12 the answer is 4096; 0 bits was refused above as no block size.
		return put_value<int>(arg, 1 << i->sb->blocksize_bits);
	}
	case FIONREAD:
		// Size 1000 at position 100 gives 900. For other kinds of file the command falls through
		// to their own operation.
		if (i && mode_is_reg(i->mode))
			return put_value<int>(arg, int(i->size - f->pos));
		break;
	case FIFREEZE:
	case FITHAW:
		return ioctl_freeze(f, cmd == FITHAW);
	case FS_IOC_FIEMAP:
		return ioctl_extent_map(f, arg);
	case FICLONE:
	case FICLONERANGE: {
		// For FICLONE the argument itself is the source descriptor, and the zero offsets and
		// length stay. With length 0 any non-negative result counts as success.
		u32 source = u32(arg);
		s64 src_off = 0, len = 0, dst_off = 0;
		if (cmd == FICLONERANGE) {
			be64 record[4];
			if (_copy_from_user(record, reinterpret_cast<const void *>(arg),
					    sizeof(record)))
				return -EFAULT;
			// The record's order is source, source offset, length, destination offset: the length
			// comes before the destination.
			source = u32(be64_to_cpu(record[0]));
			src_off = s64(be64_to_cpu(record[1]));
			len = s64(be64_to_cpu(record[2]));
			dst_off = s64(be64_to_cpu(record[3]));
		}
		file *src = fget(source);
		if (!src)
			return -EBADF;
		s64 ret = vfs_clone_file_range(src, src_off, f, dst_off, len, 0);
		fput(src);
		if (ret < 0)
			return long(ret);
		/* A clone of a given length must be whole. */
		return len && ret != len ? -EINVAL : 0;
	}
	case FIDEDUPERANGE:
		return ioctl_dedupe(f, arg);
	case FS_IOC_GETFLAGS:
	case FS_IOC_SETFLAGS:
	case FS_IOC_FSGETXATTR:
	case FS_IOC_FSSETXATTR: {
		/* A file system without fileattr operations leaves them to the file's own ioctl. */
		long ret = ioctl_fileattr(f, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			return ret;
		break;
	}
	case FS_IOC_GETFSUUID:
		return ioctl_get_fs_uuid(i ? i->sb : nullptr, arg);
	case FS_IOC_GETFSSYSFSPATH:
		return ioctl_get_fs_sysfs_path(i ? i->sb : nullptr, arg);
	}
	if (i && mode_is_reg(i->mode) && !(i->flags & INODE_F_ANONYMOUS)) {
		long ret = regular_file_ioctl(f, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	return file_ioctl(f, cmd, arg);
}

extern "C" long ioctl_call(unsigned fd, unsigned cmd, unsigned long arg)
{
	file *f = fget(fd); /* path-only files are not accepted */
	if (!f)
		return -EBADF;
	bool cloexec = fd_get_cloexec(fd);
	bool was = cloexec;
	long ret = ioctl_dispatch(f, int(fd), &cloexec, cmd, arg);
	// Written back only on a change, so an unrelated command does not undo a close-on-exec update
	// another thread made in the meantime.
	if (cloexec != was)
		fd_set_cloexec(fd, cloexec);
	fput(f);
	return ret;
}
