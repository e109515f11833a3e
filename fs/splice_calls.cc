/*
 * The splice calls: splice between a pipe and a file or between two
 * pipes, tee (one pipe's buffers linked into another without consuming
 * them) and vmsplice (user pages into a pipe, or a pipe's bytes out to
 * user memory), over the splice engine.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fsnotify.h>
#include <norva/ioctl.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/splice.h>
#include <norva/super_freeze.h>
#include <norva/user_copy.h>

#include <asm/current.h>

namespace
{

// Turns descriptors, user offsets and user vectors into pipes, files and iterators, then picks a
// path by which side is a pipe. Pipe to pipe goes through pipe_to_pipe, shared by splice and tee;
// a pipe and a file go through the engine's read or write entry; vmsplice pins user pages or
// copies bytes out. Waits for data or room happen before a transfer starts, and the state is
// checked again under the lock. Wakeups and file events follow only when bytes moved.
constexpr unsigned FAST_VECTORS = 8;
// Bounds the page array on the stack; larger user ranges are pinned in several rounds.
constexpr unsigned PIN_BATCH = 16;

bool pending_signal()
{
	return signal_pending_check(get_current());
}

void broken_pipe()
{
	(void)send_sig(SIGPIPE, get_current(), 0);
}

/* The pipe of a file usable for splicing, else null. */
pipe_info *splice_pipe_of(const file *f)
{
	return pipe_info_of_file(f);
}

/* Waits for room in a locked output pipe: 0, or the error. */
int wait_for_room(pipe_info *p, unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	for (;;) {
		// Readers are checked before room, so a pipe nobody reads gives SIGPIPE and -EPIPE even
		// when it is full and the call is non-blocking. The pipe must be locked, and both
		// conditions are tested again after each sleep.
		if (!p->reader_count) {
			broken_pipe();
			return -EPIPE;
		}
		if (!splice_pipe_full(p))
			return 0;
		if (flags & SPLICE_FLAG_NONBLOCK)
			return -EAGAIN;
		if (pending_signal())
			return -ERESTARTSYS;
		pipe_sleep_until_writable(p);
	}
}

/* Waits until the input pipe has data or no writers (takes and drops its lock). */
int prepare_input(pipe_info *p, unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	// This look without the lock is only a shortcut. The answer may be stale by the time both
	// pipes are locked, so pipe_to_pipe tests again. A result of 0 can also mean an empty pipe
	// without writers.
	if (!splice_pipe_empty(p))
		return 0;
	int ret = 0;
	pipe_lock(p);
	while (splice_pipe_empty(p)) {
		if (pending_signal()) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!p->writer_count)
			break;
		if (flags & SPLICE_FLAG_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		pipe_sleep_until_readable(p);
	}
	pipe_unlock(p);
	return ret;
}

int prepare_output(pipe_info *p, unsigned flags)
{
	// Like prepare_input, only a hint for the caller. With room in the pipe the reader count is
	// not looked at here; pipe_to_pipe does that under the locks.
	if (!splice_pipe_full(p))
		return 0;
	pipe_lock(p);
	int ret = wait_for_room(p, flags);
	pipe_unlock(p);
	return ret;
}

/* Moves or links input buffers into the output; consume: splice, else tee. */
ssize_t pipe_to_pipe(pipe_info *ip, pipe_info *op, size_t len, unsigned flags, bool consume)
{
	ssize_t ret = 0;
	bool input_wakeup = false;
	for (;;) {
		ret = prepare_input(ip, flags);
		if (!ret)
			ret = prepare_output(op, flags);
		if (ret)
			return ret;
		// The waits above hold at most one pipe lock at a time; both are taken together only for
		// the transfer, which does not sleep for data or room.
		pipe_lock_both(ip, op);
		ret = 0;
		bool end_of_input = false;
		// For splice the cursor moves along with the input's tail. For tee it runs ahead on its
		// own, so the input keeps all its buffers.
		u16 cursor = pipe_tail(splice_ring_word(ip));
		for (;;) {
			if (!op->reader_count) {
				broken_pipe();
				if (!ret)
					ret = -EPIPE;
				end_of_input = true;
				break;
			}
			u16 ihead = pipe_head(splice_ring_word(ip));
			if (cursor == ihead) {
				if (!ip->writer_count)
					end_of_input = true;
				break;
			}
			if (splice_pipe_full(op))
				break;
			pipe_buf *ib = splice_slot(ip, cursor);
			u32 oht = splice_ring_word(op);
			pipe_buf *ob = splice_slot(op, pipe_head(oht));
			if (consume && len >= ib->len) {
				/* The whole buffer moves: the input slot forgets it. */
				*ob = *ib;
				// The page reference moves with the copied descriptor. Clearing ops without
				// calling release keeps it from being dropped twice.
				ib->ops = nullptr;
				cursor++;
				splice_ring_set(ip, ihead, cursor);
				input_wakeup = true;
			} else {
				// Both pipes will refer to the same page from here on, so the output needs its own
				// reference before the descriptor is copied.
				if (!ib->ops->get(ip, ib)) {
					if (!ret)
						ret = -EFAULT;
					end_of_input = true;
					break;
				}
				*ob = *ib;
				// A shared page must not be given away, nor have later writes appended to it,
				// because the other pipe still shows it.
				ob->flags &= ~(PIPE_BUF_GIFT | PIPE_BUF_CAN_MERGE);
				ob->len = u32(min<size_t>(len, ib->len));
				if (consume) {
					// With len 100 and an input buffer of 4096 bytes at offset 0, the output gets
					// the first 100 bytes and the input keeps 3996 at offset 100. len is then 0,
					// so the loop ends without moving the cursor.
					ib->offset += ob->len;
					ib->len -= ob->len;
				} else {
					cursor++;
				}
			}
			splice_ring_set(op, u16(pipe_head(oht) + 1), pipe_tail(oht));
			ret += ob->len;
			len -= ob->len;
			if (!len) {
				end_of_input = true;
				break;
			}
		}
		if (!ret && !end_of_input && (flags & SPLICE_FLAG_NONBLOCK))
			ret = -EAGAIN;
		// Nothing moved although the waits succeeded, so another task took the data or the room in
		// between. A blocking call waits again; a non-blocking one has been given -EAGAIN.
		bool again = !ret && !end_of_input;
		pipe_unlock(ip);
		pipe_unlock(op);
		if (!again)
			break;
	}
	// Wakeups are sent after both locks are dropped, so woken tasks do not run straight into them.
	if (ret > 0)
		pipe_wake_readers(op);
	if (input_wakeup)
		pipe_wake_writers(ip);
	return ret;
}

unsigned nonblock_of(const file *f)
{
	return (f->flags & FILE_O_NONBLOCK) ? SPLICE_FLAG_NONBLOCK : 0;
}

/* The transfer of call 283 once the descriptors and offsets are known. */
ssize_t splice_transfer(file *in, s64 *off_in, file *out, s64 *off_out, size_t len, unsigned flags)
{
	// Both access modes are checked before the kind of file, so a wrong mode gives -EBADF whatever
	// the pair is.
	if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE))
		return -EBADF;
	pipe_info *ip = splice_pipe_of(in), *op = splice_pipe_of(out);
	if (ip && op) {
		// A pipe has no position, so an offset for one is an error.
		if (off_in || off_out)
			return -ESPIPE;
		// A pipe spliced into itself would be locked twice and be its own source.
		if (ip == op)
			return -EINVAL;
		flags |= nonblock_of(in) | nonblock_of(out);
		return pipe_to_pipe(ip, op, len, flags, true);
	}
	if (ip) {
		if (off_in)
			return -ESPIPE;
		s64 pos;
		if (off_out) {
			if (!(out->mode & FM_PWRITE))
				return -EINVAL;
			pos = *off_out;
		} else {
			pos = out->pos;
		}
		if (out->flags & OPEN_APPEND)
			return -EINVAL;
		int err = rw_verify_area(WRITE, out, &pos, len);
		if (err)
			return err;
		flags |= nonblock_of(in);
		file_start_write(out);
		ssize_t ret = splice_write_from_pipe(ip, out, &pos, len, flags);
		file_end_write(out);
		// Without an explicit offset the file's own position advances, and only after progress.
		// With one, the file position stays untouched and the new offset goes back to the caller.
		if (!off_out) {
			if (ret > 0)
				out->pos = pos;
		} else {
			*off_out = pos;
		}
		return ret;
	}
	if (op) {
		if (off_out)
			return -ESPIPE;
		s64 pos;
		if (off_in) {
			if (!(in->mode & FM_PREAD))
				return -EINVAL;
			pos = *off_in;
		} else {
			pos = in->pos;
		}
		int err = rw_verify_area(READ, in, &pos, len);
		if (err)
			return err;
		flags |= nonblock_of(out);
		// The lock is held from the wait through the read, so the room found cannot be taken by
		// another writer in between.
		pipe_lock(op);
		ssize_t ret = wait_for_room(op, flags);
		if (!ret)
			ret = splice_read_into_pipe_unchecked(in, &pos, op, len, flags);
		pipe_unlock(op);
		if (ret > 0)
			pipe_wake_readers(op);
		if (!off_in) {
			if (ret > 0)
				in->pos = pos;
		} else {
			*off_in = pos;
		}
		return ret;
	}
	return -EINVAL;
}

ssize_t with_events(file *in, file *out, ssize_t ret)
{
	if (ret > 0) {
		fsnotify_access(in);
		fsnotify_modify(out);
	}
	return ret;
}

/* vmsplice of user memory into a pipe. */
ssize_t vmsplice_into(file *f, iov_iter *iter, unsigned flags)
{
	pipe_info *p = splice_pipe_of(f);
	if (!p)
		return -EBADF;
	f->mode &= ~FM_NOWAIT;
	pipe_lock(p);
	ssize_t ret = wait_for_room(p, flags);
	ssize_t added = 0;
	// Entered only if the pipe has a reader and room. Later rounds do not wait: when the pipe
	// fills up, add_to_pipe refuses and the call ends with what was added.
	while (!ret && iov_iter_count(iter)) {
		page *pages[PIN_BATCH];
		size_t start;
		ssize_t got = iov_iter_get_pages2(iter, pages, ~size_t(0) >> 1, PIN_BATCH, &start);
		if (got <= 0) {
			ret = got ? got : -EFAULT;
			break;
		}
		// Counts the pages touched, including the offset into the first. With 4096-byte pages,
		// start 100 and 8000 bytes span 2 pages: 3996 bytes from the first and 4004 from the
		// second, which begins at offset 0.
		unsigned npages = unsigned((start + size_t(got) + PAGE_SIZE - 1) / PAGE_SIZE);
		size_t left = size_t(got);
		unsigned n = 0;
		for (; n < npages; n++) {
			pipe_buf b = {};
			b.pg = pages[n];
			b.offset = u32(start);
			b.len = u32(min<size_t>(PAGE_SIZE - start, left));
			b.ops = &userpage_buf_callbacks;
			b.flags = (flags & SPLICE_FLAG_GIFT) ? PIPE_BUF_GIFT : 0;
			ssize_t r = add_to_pipe(p, &b); /* a refused buffer is released */
			if (r < 0) {
				ret = r;
				// add_to_pipe has already released the refused page, so the cleanup below must
				// start with the one after it.
				n++;
				break;
			}
			added += r;
			left -= b.len;
			start = 0;
		}
		if (ret) {
			// The iterator advanced over all the pinned bytes; it goes back by those that did not
			// enter the pipe. If the second page of the example above is refused, left is 4004.
			iov_iter_revert(iter, left);
			for (; n < npages; n++)
				folio_put(page_folio(pages[n]));
		}
	}
	pipe_unlock(p);
	// Bytes already in the pipe outweigh a later error, which is reported only when nothing was
	// added.
	if (added) {
		pipe_wake_readers(p);
		fsnotify_modify(f);
		return added;
	}
	return ret;
}

int copy_out_actor(pipe_info *, pipe_buf *b, splice_descriptor *sd)
{
	auto *iter = static_cast<iov_iter *>(sd->target);
	size_t n = copy_page_to_iter(b->pg, b->offset, sd->offered, iter);
	// A short copy to user memory counts as a fault for the whole piece, so the feed leaves those
	// bytes in the pipe. Pieces copied earlier still make up the result.
	return n == sd->offered ? int(n) : -EFAULT;
}

ssize_t vmsplice_out(file *f, iov_iter *iter, unsigned flags)
{
	pipe_info *p = splice_pipe_of(f);
	if (!p)
		return -EBADF;
	f->mode &= ~FM_NOWAIT;
	splice_descriptor sd = {};
	sd.wanted = u32(iov_iter_count(iter));
	sd.flags = flags;
	sd.target = iter;
	// splice_feed_actor expects the pipe to be locked; the actor copies to user memory under that
	// lock.
	pipe_lock(p);
	ssize_t ret = splice_feed_actor(p, &sd, copy_out_actor);
	pipe_unlock(p);
	if (ret > 0)
		fsnotify_access(f);
	return ret;
}

} // namespace

extern "C" {

ssize_t splice_file_to_pipe(file *in, pipe_info *p, s64 *ppos, size_t len, unsigned flags)
{
	// Room is awaited and filled under one hold of the lock. This path goes through the checked
	// read, so the range is verified here, whereas splice_transfer verifies it beforehand.
	pipe_lock(p);
	ssize_t ret = wait_for_room(p, flags);
	if (!ret)
		ret = splice_read_into_pipe(in, ppos, p, len, flags);
	pipe_unlock(p);
	if (ret > 0)
		pipe_wake_readers(p);
	return ret;
}

long splice_call(int fd_in, s64 *uoff_in, int fd_out, s64 *uoff_out, size_t len, unsigned flags)
{
	if (!len)
		return 0;
	if (flags & ~SPLICE_FLAGS_ALL)
		return -EINVAL;
	fd_ref rin = fdget(u32(fd_in));
	file *in = fd_ref_file(rin);
	if (!in)
		return -EBADF;
	fd_ref rout = fdget(u32(fd_out));
	file *out = fd_ref_file(rout);
	long ret;
	s64 offset = 0;
	s64 *off_in = nullptr, *off_out = nullptr;
	pipe_info *ip, *op;
	if (!out) {
		ret = -EBADF;
		goto done_in;
	}
	ip = splice_pipe_of(in);
	op = splice_pipe_of(out);
	// Offsets for a pipe are refused before user memory is read or a file mode is changed.
	if ((ip && uoff_in) || (op && uoff_out)) {
		ret = -ESPIPE;
		goto done;
	}
	if (ip)
		in->mode &= ~FM_NOWAIT;
	if (op)
		out->mode &= ~FM_NOWAIT;
	/* One offset buffer serves the file side. */
	if (uoff_out) {
		if (_copy_from_user(&offset, uoff_out, sizeof(offset))) {
			ret = -EFAULT;
			goto done;
		}
		off_out = &offset;
	}
	if (uoff_in) {
		if (_copy_from_user(&offset, uoff_in, sizeof(offset))) {
			ret = -EFAULT;
			goto done;
		}
		off_in = &offset;
	}
	// One buffer is enough because an offset on the pipe side was refused above, and a pair
	// without any pipe is refused by splice_transfer.
	ret = long(with_events(in, out, splice_transfer(in, off_in, out, off_out, len, flags)));
	// The offset is written back only when the transfer did not fail. If that copy faults, the
	// result is -EFAULT even though bytes may have moved.
	if (ret >= 0) {
		if (uoff_out && _copy_to_user(uoff_out, &offset, sizeof(offset)))
			ret = -EFAULT;
		else if (uoff_in && _copy_to_user(uoff_in, &offset, sizeof(offset)))
			ret = -EFAULT;
	}
done:
	fd_ref_release(rout);
done_in:
	fd_ref_release(rin);
	return ret;
}

long tee_call(int fd_in, int fd_out, size_t len, unsigned flags)
{
	if (flags & ~SPLICE_FLAGS_ALL)
		return -EINVAL;
	if (!len)
		return 0;
	fd_ref rin = fdget(u32(fd_in));
	file *in = fd_ref_file(rin);
	if (!in)
		return -EBADF;
	fd_ref rout = fdget(u32(fd_out));
	file *out = fd_ref_file(rout);
	long ret;
	if (!out) {
		ret = -EBADF;
	} else if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE)) {
		ret = -EBADF;
	} else {
		pipe_info *ip = splice_pipe_of(in), *op = splice_pipe_of(out);
		// Tee links buffers between two different pipes; the same pipe on both sides would have to
		// be locked twice.
		if (!ip || !op || ip == op) {
			ret = -EINVAL;
		} else {
			flags |= nonblock_of(in) | nonblock_of(out);
			ret = long(pipe_to_pipe(ip, op, len, flags, false));
			ret = long(with_events(in, out, ret));
		}
	}
	if (out)
		fd_ref_release(rout);
	fd_ref_release(rin);
	return ret;
}

long vmsplice_call(int fd, const iovec *uvec, unsigned long nr, unsigned flags)
{
	if (flags & ~SPLICE_FLAGS_ALL)
		return -EINVAL;
	fd_ref r = fdget(u32(fd));
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long ret;
	unsigned direction;
	// A descriptor open for both reading and writing is treated as the pipe's write side, so user
	// memory is then the source.
	if (f->mode & FM_WRITE)
		direction = iter_source;
	else if (f->mode & FM_READ)
		direction = iter_dest;
	else {
		fd_ref_release(r);
		return -EBADF;
	}
	iovec fast[FAST_VECTORS];
	iovec *vec = fast;
	iov_iter iter;
	// The segment count is capped, not cut to 32 bits: 4294967297 is passed on as 4294967295
	// instead of becoming 1. Short vectors use the array on the stack.
	ssize_t total = import_iovec(direction, uvec, unsigned(min<unsigned long>(nr, ~0u)),
				     FAST_VECTORS, &vec, &iter);
	if (total < 0) {
		ret = long(total);
	} else if (!iov_iter_count(&iter)) {
		ret = 0;
	} else if (direction == iter_source) {
		ret = long(vmsplice_into(f, &iter, flags));
	} else {
		ret = long(vmsplice_out(f, &iter, flags));
	}
	// Only an array that import_iovec put in place of the stack one is freed. The iterator refers
	// to the vector, so this waits until the transfer is over.
	if (vec && vec != fast)
		kfree(vec);
	fd_ref_release(r);
	return ret;
}

} // extern "C"
