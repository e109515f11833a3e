/*
 * The generic read, write and seek layer between the calls and a file's
 * operations: mode and range checks, the transfer clamp, synchronous
 * requests over iterators, the vector paths, kernel reads and writes, the
 * write limits file systems call, and the seek helpers.
 *
 * Every transfer that moved bytes sends the access or modify event, and
 * every write to a regular file runs inside the super block's first
 * freeze level. Per-task I/O accounting has no users yet and is not kept.
 * sendfile and copy_file_range move their data with the splice engine.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fd_ops.h>
#include <norva/fdtable.h>
#include <norva/super_freeze.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fsnotify.h>
#include <norva/ioctl.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/remap.h>
#include <norva/slab.h>
#include <norva/splice.h>
#include <norva/user_copy.h>

#include <asm/current.h>

namespace
{

constexpr s64 POS_MAX = 0x7fffffffffffffffll;
// A vector call with up to this many segments can use the array on file_rw_vectors_unnotified's
// own stack, with no allocation.
constexpr unsigned FAST_VECTORS = 8;
/* The signal of a write past the file-size limit. */
constexpr int SIGNAL_FILE_SIZE_EXCEEDED = 25;

bool unsigned_offsets(const file *f)
{
	return f->ops && (f->ops->op_flags & FOP_UNSIGNED_OFFSET);
}

/* The operation must finish a synchronous request. */
ssize_t sync_result(ssize_t ret)
{
	// The layer has no completion to wait on: kiocb_init_sync leaves the callback null, and the
	// request lives on the stack of rw_through_iterator, so it is gone once that returns.
	WARN_ON_ONCE(ret == -529);
	return ret;
}

/*
 * A transfer's result, with its change event when bytes moved. Only a file
 * on a watched super block has one to send: that count is tested here,
 * before any call.
 */
ssize_t notified(file *f, int direction, ssize_t ret)
{
	const dentry *d = f->f_path.dentry;
	// A result of 0 or an error moved nothing and sends no event. A file with no dentry has no
	// super block to look up and is skipped too.
	if (ret > 0 && d && fsnotify_sb_watched(d->sb)) {
		if (direction == READ)
			fsnotify_access(f);
		else
			fsnotify_modify(f);
	}
	return ret;
}

/* One synchronous request at the position (0 for a stream) through the iterator operation. */
ssize_t rw_through_iterator(file *f, int direction, iov_iter *iter, s64 *pos, u32 flags)
{
	kiocb req;
	kiocb_init_sync(&req, f);
	req.pos = pos ? *pos : 0;
	// With no flags the request keeps what kiocb_init_sync took from the file. With flags, a
	// refusal returns before the operation runs and leaves *pos alone.
	if (flags) {
		int err = kiocb_apply_call_flags(&req, flags, direction);
		if (err)
			return err;
	}
	ssize_t ret = sync_result(direction == READ ? f->ops->read_iterator(&req, iter)
						    : f->ops->write_iterator(&req, iter));
	// The position is copied back whatever the result, so after an error the caller's *pos holds
	// what the operation left in the request. with_fd_position keeps such a value out of the file.
	if (pos)
		*pos = req.pos;
	return ret;
}

ssize_t read_through_iterator(file *f, iov_iter *iter, s64 *pos, u32 flags)
{
	return rw_through_iterator(f, READ, iter, pos, flags);
}

ssize_t write_through_iterator(file *f, iov_iter *iter, s64 *pos, u32 flags)
{
	return rw_through_iterator(f, WRITE, iter, pos, flags);
}

void kernel_io_refused(const char *what, file *f)
{
	if (printk_ratelimit())
		pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", what, f,
			early_task_pid(), get_current()->comm);
}

// Two different refusals: -EBADF when the file was not opened for this direction, -EINVAL when it
// was but its operations cannot do it. The open mode is tested first, so -EBADF wins when both
// bits are missing.
int mode_check(const file *f, int direction)
{
	if (!(f->mode & (direction == READ ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (!(f->mode & (direction == READ ? FM_CAN_READ : FM_CAN_WRITE)))
		return -EINVAL;
	return 0;
}

/*
 * A transfer with one user buffer: the plain operation, else the iterator
 * one. One body per direction, so that its tests are settled at build time.
 */
template <int direction>
ssize_t file_rw_user_unnotified(file *f, char *buf, size_t count, s64 *pos)
{
	int err = mode_check(f, direction);
	if (err)
		return err;
	// The address check sees the caller's full count, before the clamp. With a user limit of
	// 0xafc00000, a count of 0xc0000000 fails here with -EFAULT, while 0x80000000 from a low
	// address passes and is refused by rw_verify_area with -EINVAL.
	if (!user_range_ok(buf, count))
		return -EFAULT;
	err = rw_verify_area(direction, f, pos, count);
	if (err)
		return err;
	// The clamp comes after the checks, so it shortens a valid large request rather than hiding an
	// invalid one: 0x7fffffff passes both checks and reaches the operation as 0x7ffff000.
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	// A stream comes in with a null pos, but the plain operations take a position pointer, so they
	// get this throwaway zero instead.
	s64 scratch = 0;
	if (direction == READ && f->ops->read)
		return f->ops->read(f, buf, count, pos ? pos : &scratch);
	if (direction == WRITE && f->ops->write)
		return f->ops->write(f, buf, count, pos ? pos : &scratch);
	if (!(direction == READ ? f->ops->read_iterator != nullptr
				: f->ops->write_iterator != nullptr))
		return -EINVAL;
	iov_iter iter;
	iov_iter_ubuf(&iter, direction == READ ? iter_dest : iter_source, buf, count);
	return rw_through_iterator(f, direction, &iter, pos, 0);
}

/*
 * Only a regular file's write takes its super block's freeze level: the
 * others (pipes, devices, sockets) skip both calls.
 */
bool write_takes_level(const file *f)
{
	return f->f_inode && mode_is_reg(f->f_inode->mode);
}

template <int direction>
ssize_t file_rw_user(file *f, char *buf, size_t count, s64 *pos)
{
	if (direction == READ)
		return notified(f, direction, file_rw_user_unnotified<READ>(f, buf, count, pos));
	// The answer is kept in a local so that the start and end calls stay paired. The level is
	// given back before the modify event is sent.
	bool level = write_takes_level(f);
	if (level)
		file_start_write(f);
	ssize_t ret = file_rw_user_unnotified<WRITE>(f, buf, count, pos);
	if (level)
		file_end_write(f);
	return notified(f, direction, ret);
}

/* The vector path: one iterator call, or the plain operation once per segment. */
ssize_t file_rw_vectors_unnotified(file *f, int direction, const iovec *uvec, unsigned long nr,
				   s64 *pos, u32 flags)
{
	int err = mode_check(f, direction);
	if (err)
		return err;
	iovec fast[FAST_VECTORS];
	iovec *vec = fast;
	iov_iter iter;
	// import_iovec copies and checks the user's segment array and yields the total length. It may
	// leave vec pointing away from fast, which is why the exit path compares the two before
	// freeing.
	ssize_t total = import_iovec(direction == READ ? iter_dest : iter_source, uvec,
				     unsigned(nr), FAST_VECTORS, &vec, &iter);
	if (total < 0)
		return total;
	ssize_t ret = 0;
	// An empty transfer succeeds with 0 before the range check and without calling an operation,
	// but after the mode check, so a wrong mode still fails.
	if (total == 0)
		goto out;
	ret = rw_verify_area(direction, f, pos, size_t(total));
	if (ret < 0)
		goto out;
	if (direction == READ ? f->ops->read_iterator != nullptr
			      : f->ops->write_iterator != nullptr) {
		ret = direction == READ ? read_through_iterator(f, &iter, pos, flags)
					: write_through_iterator(f, &iter, pos, flags);
		goto out;
	}
	// A plain operation has no request to carry per-call flags, so they are refused rather than
	// dropped. RWF_HIPRI alone is let through and has no effect on the loop.
	if (flags & ~RWF_HIPRI) {
		ret = -EOPNOTSUPP;
		goto out;
	}
	{
		// One position pointer is handed to each call in turn, so the segments continue from where
		// the previous one ended. The operation's pointer is not tested: the loop counts on
		// mode_check having seen FM_CAN_READ or FM_CAN_WRITE and on the missing iterator operation
		// meaning there is a plain one.
		s64 scratch = 0;
		s64 *p = pos ? pos : &scratch;
		ssize_t done = 0;
		while (iov_iter_count(&iter)) {
			char *base;
			size_t len = iov_iter_count(&iter);
			if (iter_is_ubuf(&iter)) {
				base = static_cast<char *>(iter.ubuf) + iter.offset;
			} else {
				base = static_cast<char *>(iter.iov->base) + iter.offset;
				// The length is cut to what is left of the current segment, because a plain
				// operation takes one contiguous buffer. A single user buffer needs no cut, since
				// its count is already the remainder.
				len = min(len, iter.iov->len - iter.offset);
				if (!len) {
					/* An empty segment: on to the next. */
					iter.iov++;
					iter.nr_segs--;
					iter.offset = 0;
					continue;
				}
			}
			ssize_t n = direction == READ ? f->ops->read(f, base, len, p)
						      : f->ops->write(f, base, len, p);
			// An error after some bytes have moved is dropped and the count so far is returned, so
			// the caller knows how far the position went. The error itself comes back only when
			// the first transferring call fails.
			if (n < 0) {
				if (!done)
					done = n;
				break;
			}
			done += n;
			iov_iter_advance(&iter, size_t(n));
			// A short segment ends the loop, as the next one would otherwise be filled from beyond
			// a gap or an end of data. Segments of 4 and 70 bytes over a 64-byte file give 4, then
			// 60 of 70, so 64 is returned and later segments are not tried.
			if (size_t(n) != len)
				break;
		}
		ret = done;
	}
out:
	if (vec != fast)
		kfree(vec);
	return ret;
}

ssize_t file_rw_vectors(file *f, int direction, const iovec *uvec, unsigned long nr, s64 *pos,
			u32 flags)
{
	if (direction == READ)
		return notified(f, direction,
				file_rw_vectors_unnotified(f, direction, uvec, nr, pos, flags));
	file_start_write(f);
	ssize_t ret = file_rw_vectors_unnotified(f, direction, uvec, nr, pos, flags);
	file_end_write(f);
	return notified(f, direction, ret);
}

// The position arrives as two 32-bit halves: high 1 and low 0 give 0x100000000. Both halves all
// ones give -1, which preadv_common and pwritev_common take as a request for the file's own
// position.
s64 pos_from(u32 low, u32 high)
{
	return s64((u64(high) << 32) | low);
}

/* The descriptor-level transfer: the position lock, and the file position unless a stream. */
template <typename Body>
long with_fd_position(u32 fd, int direction, Body body)
{
	// The position lock is held from before f->pos is read until after it is stored, so two
	// transfers that both take it cannot start from the same position.
	fd_ref r = fdget_pos(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long ret;
	if (f->mode & FM_STREAM) {
		ret = body(f, nullptr);
	} else {
		// The body works on a copy, and the file gets it back only on success. A failed transfer
		// leaves f->pos as it was even if the operation changed the copy.
		s64 pos = f->pos;
		ret = body(f, &pos);
		if (ret >= 0)
			f->pos = pos;
	}
	fd_ref_release_pos(r);
	return ret;
}

/* The positioned transfer: no position lock, the file position untouched. */
template <typename Body>
long with_fd_at(u32 fd, s64 pos, u32 needed, Body body)
{
	// This is tested before the descriptor is looked up, so a negative position gives -EINVAL even
	// for a closed descriptor.
	if (pos < 0)
		return -EINVAL;
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	// The result stands when the file lacks the needed bit, FM_PREAD or FM_PWRITE, as with files
	// that have no addressable position.
	long ret = -ESPIPE;
	if (f->mode & needed)
		ret = body(f, &pos);
	fd_ref_release(r);
	return ret;
}

long preadv_common(u32 fd, const iovec *vec, u32 nr, s64 pos, u32 flags)
{
	auto body = [&](file *f, s64 *p) -> long { return file_readv_user(f, vec, nr, p, flags); };
	// A position of -1 selects the file's own position, with its lock and update. readv_call
	// passes it on purpose, preadv2_call lets the user pass it, and preadv_call filters it out
	// beforehand.
	if (pos == -1)
		return with_fd_position(fd, READ, body);
	return with_fd_at(fd, pos, FM_PREAD, body);
}

long pwritev_common(u32 fd, const iovec *vec, u32 nr, s64 pos, u32 flags)
{
	auto body = [&](file *f, s64 *p) -> long { return file_writev_user(f, vec, nr, p, flags); };
	if (pos == -1)
		return with_fd_position(fd, WRITE, body);
	return with_fd_at(fd, pos, FM_PWRITE, body);
}

} // namespace

extern "C" {

/*
 * Every field stored in turn: each read and write makes one, and a whole
 * record cleared first would be a call of the generic filler.
 */
void kiocb_init_sync(kiocb *req, file *f)
{
	req->f = f;
	req->pos = 0;
	req->complete = nullptr;
	req->private_data = nullptr;
	req->flags = f->io_flags;
	/* The default of a time-shared task: class 2, level from the static priority. */
	int level = (get_current()->prio - 100) / 5;
	// For priorities 100 to 139 the level runs from 0 to 7: priority 120 gives (120 - 100) / 5 = 4
	// and the value 0x4004. From 140 on the level would no longer fit the range, and the fixed
	// 0xe000 is used.
	req->priority = level > 7 ? 0xe000 : u16((2u << 13) | u32(level));
	req->write_stream = 0;
	for (u8 &b : req->rest)
		b = 0;
}

// Merges per-call flags into a request already set up by kiocb_init_sync. Every refusal comes
// before the first change to req->flags, so a failed call leaves the request as it was.
int kiocb_apply_call_flags(kiocb *req, u32 flags, int direction)
{
	if (flags & ~RWF_SUPPORTED)
		return -EOPNOTSUPP;
	if ((flags & (RWF_APPEND | RWF_NOAPPEND)) == (RWF_APPEND | RWF_NOAPPEND))
		return -EINVAL;
	file *f = req->f;
	if ((flags & RWF_NOWAIT) && !(f->mode & FM_NOWAIT))
		return -EOPNOTSUPP;
	if ((flags & RWF_ATOMIC) && (direction != WRITE || !(f->mode & FM_ATOMIC_WRITE_OK)))
		return -EOPNOTSUPP;
	if ((flags & RWF_DONTCACHE) && !(f->ops->op_flags & FOP_DONTCACHE))
		return -EOPNOTSUPP;
	// RWF_NOAPPEND matters only if the file was opened for appending. It then lifts the append for
	// this one request, since just the request's copy of the flags changes, but it cannot override
	// an inode marked append-only.
	if ((flags & RWF_NOAPPEND) && (req->flags & IOCB_APPEND)) {
		if (f->f_inode && (f->f_inode->flags & INODE_F_APPEND))
			return -EPERM;
		req->flags &= ~IOCB_APPEND;
	}
	// The per-call bits are stored unshifted, so each RWF_ value that passes must equal its IOCB_
	// counterpart. RWF_NOAPPEND is masked out because its work was done above.
	req->flags |= flags & ~RWF_NOAPPEND;
	// A full sync includes a data sync, so code that tests IOCB_DSYNC alone also sees the request.
	if (flags & RWF_SYNC)
		req->flags |= IOCB_DSYNC;
	return 0;
}

// The direction is not used. Success gives 0 and not a clamped count; callers clamp for
// themselves.
int rw_verify_area(int, file *f, const s64 *pos, size_t count)
{
	// Counts are held to the positive 32-bit range: 0x7fffffff passes and 0x80000000 is refused,
	// for streams as well.
	if (s32(count) < 0)
		return -EINVAL;
	if (!pos)
		return 0;
	s64 p = *pos;
	if (p < 0) {
		if (!unsigned_offsets(f))
			return -EINVAL;
		// For files with unsigned offsets a negative value is a position in the upper half of the
		// 64-bit range, and -p is the distance to its end. From -16, a count of 15 passes and 16
		// gives -EOVERFLOW. The sum below is unsigned too, so it cannot overflow as a signed one
		// would.
		if (u64(count) >= u64(-p))
			return -EOVERFLOW;
	} else if (u64(p) + count > u64(POS_MAX) && !unsigned_offsets(f)) {
		return -EINVAL;
	}
	return 0;
}

s64 vfs_llseek(file *f, s64 offset, int whence)
{
	if (!(f->mode & FM_SEEK))
		return -ESPIPE;
	return f->ops->seek(f, offset, whence);
}

s64 noop_llseek(file *f, s64, int)
{
	return f->pos;
}

// Stores a position after the limit checks and returns it. The maximum itself is a valid position,
// and a refusal leaves f->pos alone.
s64 vfs_setpos(file *f, s64 offset, s64 maximum)
{
	if (offset < 0 && !unsigned_offsets(f))
		return -EINVAL;
	if (offset > maximum)
		return -EINVAL;
	if (offset != f->pos)
		f->pos = offset;
	return offset;
}

// The seek arithmetic shared by the helpers below. The caller supplies both the largest position
// and the end that SEEK_END, SEEK_DATA and SEEK_HOLE work from, so no inode is needed here. A
// whence without a case of its own is taken as an absolute offset, so wrappers that must refuse
// one do it first.
s64 generic_file_llseek_size(file *f, s64 offset, int whence, s64 maximum, s64 end)
{
	s64 next;
	switch (whence) {
	case SEEK_CUR:
		// Asking for the current position changes nothing, so it needs neither the lock test nor
		// the limit checks.
		if (offset == 0)
			return f->pos;
		if (file_seek_needs_lock(f)) {
			/* Read and store as one step. */
			preempt_disable();
			next = f->pos + offset;
			s64 ret = vfs_setpos(f, next, maximum);
			preempt_enable();
			return ret;
		}
		next = f->pos + offset;
		break;
	case SEEK_END:
		next = end + offset;
		break;
	case SEEK_DATA:
		// The file is treated as one run of data with a single hole at its end. The unsigned
		// comparison also catches negative offsets. With an end of 64, SEEK_DATA at 64 gives
		// -ENXIO and SEEK_HOLE at 3 gives 64.
		if (u64(offset) >= u64(end))
			return -ENXIO;
		next = offset;
		break;
	case SEEK_HOLE:
		if (u64(offset) >= u64(end))
			return -ENXIO;
		next = end;
		break;
	default:
		next = offset;
		break;
	}
	return vfs_setpos(f, next, maximum);
}

s64 generic_file_llseek(file *f, s64 offset, int whence)
{
	inode *i = f->f_inode;
	return generic_file_llseek_size(f, offset, whence, i->sb ? i->sb->maxbytes : POS_MAX,
					load_once(i->size));
}

// The size serves as both the end and the limit, so a seek to exactly size is allowed and one byte
// further is not. SEEK_DATA and SEEK_HOLE are refused.
s64 llseek_within_fixed_size(file *f, s64 offset, int whence, s64 size)
{
	if (whence > SEEK_END)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, size, size);
}

// With no end to measure from, just SEEK_SET and SEEK_CUR are accepted, so the end of 0 passed on
// is not used.
s64 llseek_no_end(file *f, s64 offset, int whence)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, POS_MAX, 0);
}

s64 default_llseek(file *f, s64 offset, int whence)
{
	inode *i = f->f_inode;
	// The inode lock keeps i->size steady against writers that take it and serializes seeks
	// through this helper. A fatal signal during the wait gives -EINTR with the position
	// unchanged.
	if (down_write_killable(&i->i_rwsem))
		return -EINTR;
	s64 ret = generic_file_llseek_size(f, offset, whence, POS_MAX, i->size);
	up_write(&i->i_rwsem);
	return ret;
}

ssize_t file_read_user(file *f, char *buf, size_t count, s64 *pos)
{
	return file_rw_user<READ>(f, buf, count, pos);
}

ssize_t file_write_user(file *f, const char *buf, size_t count, s64 *pos)
{
	return file_rw_user<WRITE>(f, const_cast<char *>(buf), count, pos);
}

ssize_t file_readv_user(file *f, const iovec *vec, unsigned long nr, s64 *pos, u32 flags)
{
	return file_rw_vectors(f, READ, vec, nr, pos, flags);
}

ssize_t file_writev_user(file *f, const iovec *vec, unsigned long nr, s64 *pos, u32 flags)
{
	return file_rw_vectors(f, WRITE, vec, nr, pos, flags);
}

ssize_t file_read_iter_at(file *f, iov_iter *iter, s64 *pos, u32 flags)
{
	if (!f->ops->read_iterator)
		return -EINVAL;
	int err = mode_check(f, READ);
	if (err)
		return err;
	size_t count = iov_iter_count(iter);
	// An empty iterator returns 0 before the range check, without calling the operation or sending
	// an event.
	if (!count)
		return 0;
	err = rw_verify_area(READ, f, pos, count);
	if (err)
		return err;
	return notified(f, READ, read_through_iterator(f, iter, pos, flags));
}

ssize_t file_write_iter_at(file *f, iov_iter *iter, s64 *pos, u32 flags)
{
	if (!f->ops->write_iterator)
		return -EINVAL;
	int err = mode_check(f, WRITE);
	if (err)
		return err;
	size_t count = iov_iter_count(iter);
	if (!count)
		return 0;
	err = rw_verify_area(WRITE, f, pos, count);
	if (err)
		return err;
	return notified(f, WRITE, write_through_iterator(f, iter, pos, flags));
}

ssize_t kernel_read_unchecked(file *f, void *buf, size_t count, s64 *pos)
{
	// Reading a file not opened for reading is a mistake in the calling kernel code, hence the
	// warning. A missing FM_CAN_READ depends on the kind of file and is refused quietly.
	if (!(f->mode & FM_READ)) {
		WARN_ON_ONCE(true);
		return -EINVAL;
	}
	if (!(f->mode & FM_CAN_READ))
		return -EINVAL;
	// A plain read operation takes a user pointer, and buf is kernel memory, so a file with one is
	// refused even if it has an iterator operation too. The kvec iterator below marks the buffer
	// as kernel memory.
	if (f->ops->read || !f->ops->read_iterator) {
		kernel_io_refused("read", f);
		return -EINVAL;
	}
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	kvec v = {buf, count};
	iov_iter iter;
	iov_iter_kvec(&iter, iter_dest, &v, 1, count);
	return notified(f, READ, read_through_iterator(f, &iter, pos, 0));
}

ssize_t kernel_read_checked(file *f, void *buf, size_t count, s64 *pos)
{
	int err = rw_verify_area(READ, f, pos, count);
	if (err)
		return err;
	return kernel_read_unchecked(f, buf, count, pos);
}

ssize_t kernel_write_iter_unchecked(file *f, iov_iter *from, s64 *pos)
{
	if (!(f->mode & FM_WRITE)) {
		WARN_ON_ONCE(true);
		return -EBADF;
	}
	if (!(f->mode & FM_CAN_WRITE))
		return -EINVAL;
	if (f->ops->write || !f->ops->write_iterator) {
		kernel_io_refused("write", f);
		return -EINVAL;
	}
	return notified(f, WRITE, write_through_iterator(f, from, pos, 0));
}

ssize_t __kernel_write(file *f, const void *buf, size_t count, s64 *pos)
{
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	kvec v = {const_cast<void *>(buf), count};
	iov_iter iter;
	iov_iter_kvec(&iter, iter_source, &v, 1, count);
	return kernel_write_iter_unchecked(f, &iter, pos);
}

ssize_t kernel_write(file *f, const void *buf, size_t count, s64 *pos)
{
	int err = rw_verify_area(WRITE, f, pos, count);
	if (err)
		return err;
	return __kernel_write(f, buf, count, pos);
}

// Shortens *count so that the write ends within the limits, and fails only if it cannot start
// below them. With a limit of 4096 and a position of 4000, a count of 200 becomes 96; at position
// 4096 the result is -EFBIG.
int generic_write_check_limits(file *f, s64 pos, s64 *count)
{
	unsigned long limit = rlimit_current(RLIMIT_FSIZE);
	// The task's own limit is tested first, and only it sends the signal. Running into the file's
	// or file system's maximum below gives -EFBIG without one.
	if (limit != RLIM_INFINITY) {
		if (u64(pos) >= limit) {
			(void)send_sig(SIGNAL_FILE_SIZE_EXCEEDED, get_current(), 0);
			return -EFBIG;
		}
		if (*count > s64(limit) - pos)
			*count = s64(limit) - pos;
	}
	s64 maximum = NON_LARGE_FILE_MAX;
	if (f->flags & OPEN_LARGEFILE)
		maximum = f->f_inode->sb ? f->f_inode->sb->maxbytes : POS_MAX;
	if (pos >= maximum)
		return -EFBIG;
	if (*count > maximum - pos)
		*count = maximum - pos;
	return 0;
}

int generic_write_checks_count(kiocb *req, s64 *count)
{
	file *f = req->f;
	inode *i = f->f_inode;
	if (i->flags & INODE_F_SWAPFILE)
		return -ETXTBSY;
	// An empty write stops here, so it neither moves an appending request to the end of the file
	// nor trips a limit and its signal.
	if (!*count)
		return 0;
	// Appending replaces the request's position with the file's size. This must precede the limit
	// check, which has to judge the position actually written.
	if (req->flags & IOCB_APPEND)
		req->pos = load_once(i->size);
	if ((req->flags & IOCB_NOWAIT) && !(req->flags & IOCB_DIRECT) &&
	    !(f->ops->op_flags & FOP_BUFFER_WRITE_NOWAIT))
		return -EINVAL;
	return generic_write_check_limits(f, req->pos, count);
}

ssize_t generic_write_checks(kiocb *req, iov_iter *from)
{
	s64 count = s64(iov_iter_count(from));
	int err = generic_write_checks_count(req, &count);
	if (err)
		return err;
	// The iterator is cut to the permitted length, so the file system can write all that is left
	// in it. The return value is that length, with 0 meaning nothing to write.
	iov_iter_truncate(from, size_t(count));
	return ssize_t(iov_iter_count(from));
}

// The masks do the arithmetic: for 4096, len & (len - 1) is 0, while 3072 leaves 0x800 and fails.
// A position is a multiple of the length when the same mask gives 0, so 8192 fits 4096 and 2048
// does not. Shape errors are reported before the missing direct flag.
int generic_atomic_write_valid(kiocb *req, iov_iter *from)
{
	size_t len = iov_iter_count(from);
	bool single = iter_is_ubuf(from) || (iter_is_iovec(from) && from->nr_segs == 1);
	/* One user buffer of a power-of-two length, at a multiple of it. */
	if (!single || !len || (len & (len - 1)) || (u64(req->pos) & (len - 1)))
		return -EINVAL;
	if (!(req->flags & IOCB_DIRECT))
		return -EOPNOTSUPP;
	return 0;
}

long read_call(u32 fd, char *buf, size_t count)
{
	return with_fd_position(
	    fd, READ, [&](file *f, s64 *p) -> long { return file_read_user(f, buf, count, p); });
}

long write_call(u32 fd, const char *buf, size_t count)
{
	return with_fd_position(
	    fd, WRITE, [&](file *f, s64 *p) -> long { return file_write_user(f, buf, count, p); });
}

long lseek_call(u32 fd, s32 offset, u32 whence)
{
	if (whence > SEEK_HOLE)
		return -EINVAL;
	fd_ref r = fdget_pos(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	s64 ret = vfs_llseek(f, offset, int(whence));
	fd_ref_release_pos(r);
	// A long too narrow for the new position cannot return it. The seek has already happened by
	// then, so f->pos keeps the new value although the caller sees -EOVERFLOW.
	if (ret >= 0 && ret != s64(long(ret)))
		return -EOVERFLOW;
	return long(ret);
}

long llseek_call(u32 fd, u32 high, u32 low, s64 *result, u32 whence)
{
	if (whence > SEEK_HOLE)
		return -EINVAL;
	fd_ref r = fdget_pos(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	s64 ret = vfs_llseek(f, pos_from(low, high), int(whence));
	fd_ref_release_pos(r);
	if (ret < 0)
		return long(ret);
	// The position goes out through result because the return value carries just 0 or an error. If
	// this copy fails the file has still been moved.
	if (_copy_to_user(result, &ret, sizeof(ret)))
		return -EFAULT;
	return 0;
}

long readv_call(u32 fd, const iovec *vec, u32 nr)
{
	return preadv_common(fd, vec, nr, -1, 0);
}

long writev_call(u32 fd, const iovec *vec, u32 nr)
{
	return pwritev_common(fd, vec, nr, -1, 0);
}

long preadv_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high)
{
	s64 pos = pos_from(low, high);
	// Without the filter, -1 would make preadv_common use and move the file's own position, which
	// just the preadv2 form offers.
	return pos == -1 ? -EINVAL : preadv_common(fd, vec, nr, pos, 0);
}

long pwritev_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high)
{
	s64 pos = pos_from(low, high);
	return pos == -1 ? -EINVAL : pwritev_common(fd, vec, nr, pos, 0);
}

long preadv2_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high, u32 flags)
{
	return preadv_common(fd, vec, nr, pos_from(low, high), flags);
}

long pwritev2_call(u32 fd, const iovec *vec, u32 nr, u32 low, u32 high, u32 flags)
{
	return pwritev_common(fd, vec, nr, pos_from(low, high), flags);
}

} // extern "C"

long fd_pread(unsigned int fd, void *buf, size_t count, s64 pos)
{
	return with_fd_at(fd, pos, FM_PREAD, [&](file *f, s64 *p) -> long {
		return file_read_user(f, static_cast<char *>(buf), count, p);
	});
}

long fd_pwrite(unsigned int fd, const void *buf, size_t count, s64 pos)
{
	return with_fd_at(fd, pos, FM_PWRITE, [&](file *f, s64 *p) -> long {
		return file_write_user(f, static_cast<const char *>(buf), count, p);
	});
}

namespace
{

/* The typed views of the copy and remap slots. */
typedef ssize_t (*copy_range_op)(file *in, s64 pos_in, file *out, s64 pos_out, size_t len,
				 unsigned flags);
constexpr unsigned COPY_SPLICE_ONLY = 0x1;
constexpr s64 SENDFILE_OFFSET_MAX = 0x7fffffff;

// The slot is declared with another type, so the pointer must be cast back to the operation's real
// signature before it is called.
copy_range_op copy_op_of(const file *f)
{
	return reinterpret_cast<copy_range_op>(f->ops->copy_range);
}
remap_range_op remap_op_of(const file *f)
{
	return file_remap_op(f->ops);
}

s64 maxbytes_of(const file *f)
{
	super_block *sb = f->f_inode->sb;
	return sb ? sb->maxbytes : POS_MAX;
}

// With ppos the transfer reads from *ppos and leaves in->pos alone; without it, in->pos is used
// and advanced. A maximum of 0 means the smaller of the two files' own limits.
long sendfile_core(u32 out_fd, u32 in_fd, s64 *ppos, size_t count, s64 maximum)
{
	fd_ref rin = fdget(in_fd);
	file *in = fd_ref_file(rin);
	if (!in || !(in->mode & FM_READ)) {
		fd_ref_release(rin);
		return -EBADF;
	}
	long ret;
	// These are declared ahead of the first goto because C++ does not allow a jump past an
	// initialized variable. rout starts empty since the exit path releases it even when the second
	// lookup was not reached.
	s64 pos, out_pos;
	fd_ref rout = 0;
	file *out = nullptr;
	pipe_info *op;
	if (ppos && !(in->mode & FM_PREAD)) {
		ret = -ESPIPE;
		goto done;
	}
	pos = ppos ? *ppos : in->pos;
	ret = rw_verify_area(READ, in, &pos, count);
	if (ret)
		goto done;
	rout = fdget(out_fd);
	out = fd_ref_file(rout);
	if (!out || !(out->mode & FM_WRITE)) {
		ret = -EBADF;
		goto done;
	}
	out_pos = out->pos;
	if (!maximum)
		maximum = min(maxbytes_of(in), maxbytes_of(out));
	count = min<size_t>(count, MAX_RW_COUNT);
	// A transfer crossing the maximum is shortened: with 0x7fffffff as the maximum and a start of
	// 0x7ffffff0, a count of 100 becomes 15. A start at or beyond it has no room and fails.
	if (pos + s64(count) > maximum) {
		if (pos >= maximum) {
			ret = -EOVERFLOW;
			goto done;
		}
		count = size_t(maximum - pos);
	}
	op = pipe_info_of_file(out);
	if (op) {
		ret = long(
		    splice_file_to_pipe(in, op, &pos, count,
					(out->flags & FILE_O_NONBLOCK) ? SPLICE_FLAG_NONBLOCK : 0));
	} else {
		ret = rw_verify_area(WRITE, out, &out_pos, count);
		if (!ret)
			ret = long(do_splice_direct(in, &pos, out, &out_pos, count, 0));
	}
	if (ret > 0) {
		fsnotify_access(in);
		fsnotify_modify(out);
		// A pipe has no position to advance, so out->pos is stored only after a transfer to some
		// other file.
		if (!op)
			out->pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in->pos = pos;
	}
	if (pos > maximum)
		ret = -EOVERFLOW;
done:
	fd_ref_release(rout);
	fd_ref_release(rin);
	return ret;
}

// Ranges are half-open: 0 and 4096 with a length of 4096 just touch and do not overlap, while 0
// and 4095 do. A length of 0 overlaps nothing.
bool ranges_overlap(s64 a, s64 b, s64 len)
{
	return a < b + len && b < a + len;
}

} // namespace

extern "C" {

int copy_pair_checks(file *in, file *out)
{
	unsigned im = in->f_inode->mode, om = out->f_inode->mode;
	if (mode_is_dir(im) || mode_is_dir(om))
		return -EISDIR;
	if (!mode_is_reg(im) || (im & MODE_TYPE) != (om & MODE_TYPE))
		return -EINVAL;
	if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE) || (out->flags & OPEN_APPEND))
		return -EBADF;
	return 0;
}

ssize_t vfs_copy_file_range(file *in, s64 pos_in, file *out, s64 pos_out, size_t len,
			    unsigned flags)
{
	if (flags & ~COPY_SPLICE_ONLY)
		return -EINVAL;
	int err = copy_pair_checks(in, out);
	if (err)
		return err;
	bool same_sb = in->f_inode->sb == out->f_inode->sb;
	// Two files on different super blocks can still be copied if both share one copy operation,
	// which is then trusted to handle the pair. With no such operation they must be on the same
	// super block, unless COPY_SPLICE_ONLY asks for the plain data path.
	copy_range_op out_copy = copy_op_of(out);
	if (!(flags & COPY_SPLICE_ONLY)) {
		if (out_copy) {
			if (copy_op_of(in) != out_copy)
				return -EXDEV;
		} else if (!same_sb) {
			return -EXDEV;
		}
	}
	inode *oi = out->f_inode, *ii = in->f_inode;
	if (oi->flags & INODE_F_IMMUTABLE)
		return -EPERM;
	if ((oi->flags | ii->flags) & INODE_F_SWAPFILE)
		return -ETXTBSY;
	if (u64(pos_in) + len < u64(pos_in) || u64(pos_out) + len < u64(pos_out))
		return -EOVERFLOW;
	s64 size = load_once(ii->size);
	// The copy is cut at the input's end: size 100, position 90 and length 50 give 10, and a start
	// at or past the end gives 0. The overlap test and the range checks below use this shortened
	// count.
	s64 count = pos_in >= size ? 0 : min<s64>(s64(len), size - pos_in);
	if (count) {
		err = generic_write_check_limits(out, pos_out, &count);
		if (err)
			return err;
	}
	if (ii == oi && ranges_overlap(pos_in, pos_out, count))
		return -EINVAL;
	err = rw_verify_area(READ, in, &pos_in, size_t(count));
	if (!err)
		err = rw_verify_area(WRITE, out, &pos_out, size_t(count));
	if (err)
		return err;
	if (!count)
		return 0;
	// This is the first guess, and the branches below correct it. The clamp applies where splicing
	// is possible; a copy operation gets the full count.
	bool splice = (flags & COPY_SPLICE_ONLY) || !out_copy;
	if (splice)
		count = min<s64>(count, MAX_RW_COUNT);
	ssize_t ret = 0;
	file_start_write(out);
	if (flags & COPY_SPLICE_ONLY) {
		splice = true;
	} else if (out_copy) {
		ret = out_copy(in, pos_in, out, pos_out, size_t(count), flags);
		splice = false;
	} else if (remap_op_of(in) && same_sb) {
		s64 r = remap_op_of(in)(in, pos_in, out, pos_out, count, REMAP_MAY_SHORTEN);
		// A remap that fails or shares nothing leaves splice set, so the data is copied instead of
		// the error being returned.
		if (r > 0) {
			ret = ssize_t(r);
			splice = false;
		}
	} else {
		splice = same_sb;
		if (!splice)
			ret = -EXDEV;
	}
	file_end_write(out);
	// The freeze level taken for the copy or remap attempt has been given back by now;
	// splice_file_range runs outside it.
	if (splice)
		ret = splice_file_range(in, &pos_in, out, &pos_out, size_t(count));
	if (ret > 0) {
		fsnotify_access(in);
		fsnotify_modify(out);
	}
	return ret;
}

long sendfile_call(u32 out_fd, u32 in_fd, s32 *offset, size_t count)
{
	if (!offset)
		return sendfile_core(out_fd, in_fd, nullptr, count, 0);
	s32 off32;
	if (_copy_from_user(&off32, offset, sizeof(off32)))
		return -EFAULT;
	s64 pos = off32;
	// The cap keeps the advanced position within the 32-bit offset that is written back below.
	long ret = sendfile_core(out_fd, in_fd, &pos, count, SENDFILE_OFFSET_MAX);
	off32 = s32(pos);
	// The offset is written back even after a failed transfer, in which case it is the value read
	// in. If the write-back fails, -EFAULT replaces the byte count although data may have moved.
	if (_copy_to_user(offset, &off32, sizeof(off32)))
		return -EFAULT;
	return ret;
}

long sendfile64_call(u32 out_fd, u32 in_fd, s64 *offset, size_t count)
{
	if (!offset)
		return sendfile_core(out_fd, in_fd, nullptr, count, 0);
	s64 pos;
	if (_copy_from_user(&pos, offset, sizeof(pos)))
		return -EFAULT;
	long ret = sendfile_core(out_fd, in_fd, &pos, count, 0);
	if (_copy_to_user(offset, &pos, sizeof(pos)))
		return -EFAULT;
	return ret;
}

long copy_file_range_call(u32 fd_in, s64 *uoff_in, u32 fd_out, s64 *uoff_out, size_t len, u32 flags)
{
	// User calls may pass no flags, so COPY_SPLICE_ONLY is reachable only by kernel callers of
	// vfs_copy_file_range.
	if (flags)
		return -EINVAL;
	fd_ref rin = fdget(fd_in);
	file *in = fd_ref_file(rin);
	if (!in)
		return -EBADF;
	fd_ref rout = fdget(fd_out);
	file *out = fd_ref_file(rout);
	long ret;
	s64 pos_in, pos_out;
	if (!out) {
		fd_ref_release(rin);
		return -EBADF;
	}
	pos_in = in->pos;
	pos_out = out->pos;
	if ((uoff_in && _copy_from_user(&pos_in, uoff_in, sizeof(pos_in))) ||
	    (uoff_out && _copy_from_user(&pos_out, uoff_out, sizeof(pos_out)))) {
		ret = -EFAULT;
		goto done;
	}
	ret = long(vfs_copy_file_range(in, pos_in, out, pos_out, len, flags));
	// vfs_copy_file_range takes the positions by value, so they are advanced here by the bytes
	// copied. Each side is settled separately, to the user's offset if given and else to the file,
	// and a failed copy-out on one side does not stop the other's update.
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		if (uoff_in) {
			if (_copy_to_user(uoff_in, &pos_in, sizeof(pos_in)))
				ret = -EFAULT;
		} else {
			in->pos = pos_in;
		}
		if (uoff_out) {
			if (_copy_to_user(uoff_out, &pos_out, sizeof(pos_out)))
				ret = -EFAULT;
		} else {
			out->pos = pos_out;
		}
	}
done:
	fd_ref_release(rout);
	fd_ref_release(rin);
	return ret;
}

} // extern "C"
