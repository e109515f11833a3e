/*
 * The splice engine: pushing buffers and page sets into a pipe, feeding a
 * pipe's buffers to a consumer, reading a file into a pipe (its own
 * splice read, or a copy into fresh pages), writing a pipe to a file with
 * one request, and file-to-file transfers through the task's own pipe.
 * Also the buffer operations of page-cache and user pages.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/gfp.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/net.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/splice.h>
#include <norva/super_freeze.h>
#include <norva/wait.h>
#include <norva/writeback.h>

#include <asm/current.h>

namespace
{

// Moves data by passing references to pages through a pipe's ring of slots. A producer fills the
// slot at the head and advances it; a consumer confirms the tail buffer, hands its page on, then
// shortens or drops it. splice_next_buffer supplies a non-empty tail and does the waiting, and
// both splice_feed_actor and iter_file_splice_write loop over it. File-to-file transfers fill a
// pipe kept in the task and let an actor drain it after each read. The splice_descriptor carries
// wanted and moved bytes, the position and a pending writer wakeup between these steps. The ring
// is changed under the pipe lock, except in the task's own pipe.
bool pending_signal()
{
	return signal_pending_check(get_current());
}

// Clears ops before calling release, so a slot with null ops counts as holding nothing and a
// second call on it does nothing. The cleanup of the internal pipe relies on this.
void release_buf(pipe_info *p, pipe_buf *b)
{
	const pipe_buf_ops *ops = b->ops;
	b->ops = nullptr;
	if (ops)
		ops->release(p, b);
}

int confirm_buf(pipe_info *p, pipe_buf *b)
{
	return b->ops->confirm ? b->ops->confirm(p, b) : 0;
}

folio *buf_folio(pipe_buf *b)
{
	return page_folio(b->pg);
}

/* Page-cache pages. */
int pagecache_confirm(pipe_info *, pipe_buf *b)
{
	// The flag is tested first without the lock, which is enough for a page already up to date.
	// Otherwise taking the folio lock waits for whoever holds it, and mapping and flag are judged
	// again under it. A folio without a mapping gives -ENODATA, which the feeding loops turn into
	// a plain end instead of an error.
	folio *fo = buf_folio(b);
	if (folio_test_flag(fo, PG_uptodate))
		return 0;
	folio_lock(fo);
	int ret;
	if (!fo->head.mapping)
		ret = -ENODATA; /* truncated meanwhile: the feed ends quietly */
	else
		ret = folio_test_flag(fo, PG_uptodate) ? 0 : -EIO;
	folio_unlock(fo);
	return ret;
}

void reference_release(pipe_info *, pipe_buf *b)
{
	folio_put(buf_folio(b));
	b->flags &= ~PIPE_BUF_ON_LRU;
}

// On success the folio is returned still locked and out of its mapping, so the new owner has to
// unlock it. A refusal unlocks it and leaves the mapping as it was.
bool pagecache_steal(pipe_info *, pipe_buf *b)
{
	folio *fo = buf_folio(b);
	folio_lock(fo);
	if (fo->head.mapping) {
		WARN_ON_ONCE(!folio_test_flag(fo, PG_uptodate));
		// Writeback must finish and private data must be released before the folio leaves the
		// mapping; if the private data cannot be released, the steal is refused.
		folio_wait_writeback(fo);
		if (folio_test_flag(fo, PG_private) && !filemap_release_folio(fo, GFP_KERNEL))
			goto refuse;
		mapping_remove_folio(fo);
		b->flags |= PIPE_BUF_ON_LRU;
		return true;
	}
refuse:
	folio_unlock(fo);
	return false;
}

// Only pages the user gave away with the gift flag may be taken over. Others can still be in use
// by the process that owns them.
bool userpage_steal(pipe_info *p, pipe_buf *b)
{
	if (!(b->flags & PIPE_BUF_GIFT))
		return false;
	b->flags |= PIPE_BUF_ON_LRU;
	return pipe_buf_generic_steal(p, b);
}

/* Takes the pipe's tail buffer out after it was emptied. */
void drop_tail(pipe_info *p, splice_descriptor *sd)
{
	// Releases the buffer before advancing the tail, while the slot still belongs to the consumer.
	// The writer wakeup is only noted in the descriptor, so one wakeup can cover several dropped
	// buffers; a pipe without files has nobody to wake.
	u32 ht = splice_ring_word(p);
	u16 tail = pipe_tail(ht);
	release_buf(p, splice_slot(p, tail));
	splice_ring_set(p, pipe_head(ht), u16(tail + 1));
	if (p->file_count)
		sd->wake_writers = true;
}

/* Takes done bytes off the pipe's tail, dropping the buffers used up. */
void consume_tail(pipe_info *p, splice_descriptor *sd, size_t done)
{
	// done must not exceed the bytes held in the pipe, which is why callers clamp it first. With
	// buffers of 4096 and 904 bytes and done = 4100, the first is dropped, 4 bytes remain, and the
	// second ends at offset 4 with 900 bytes left.
	while (done) {
		pipe_buf *b = splice_slot(p, pipe_tail(splice_ring_word(p)));
		if (done >= b->len) {
			done -= b->len;
			drop_tail(p, sd);
		} else {
			b->offset += u32(done);
			b->len -= u32(done);
			done = 0;
		}
	}
}

/* The pipe-feeding actor of direct splices: hands the descriptor's output to the file. */
ssize_t direct_actor(pipe_info *pipe, splice_descriptor *sd, bool freeze)
{
	// In a direct splice the descriptor's position belongs to the input, so the output position
	// travels separately through out_pos.
	file *out = static_cast<file *>(sd->target);
	if (freeze)
		file_start_write(out);
	ssize_t ret = splice_write_from_pipe(pipe, out, sd->out_pos, sd->wanted, sd->flags);
	if (freeze)
		file_end_write(out);
	return ret;
}

ssize_t direct_actor_frozen(pipe_info *pipe, splice_descriptor *sd)
{
	return direct_actor(pipe, sd, true);
}

// Used by splice_file_range, which leaves the file_start_write and file_end_write bracket to its
// caller; do_splice_direct takes it around each write instead.
ssize_t direct_actor_plain(pipe_info *pipe, splice_descriptor *sd)
{
	return direct_actor(pipe, sd, false);
}

void direct_on_eof(splice_descriptor *sd)
{
	file *out = static_cast<file *>(sd->target);
	if (splice_end_op end = file_splice_end_op(out->ops))
		end(out);
}

ssize_t direct_common(file *in, s64 *in_pos, file *out, s64 *out_pos, size_t len, unsigned flags,
		      splice_direct_actor actor)
{
	// An append-mode output is refused because its writes would not land at the given output
	// position.
	if (!(out->mode & FM_WRITE))
		return -EBADF;
	if (out->flags & OPEN_APPEND)
		return -EINVAL;
	splice_descriptor sd = {};
	sd.wanted = u32(len);
	sd.flags = flags;
	sd.position = *in_pos;
	sd.target = out;
	sd.out_pos = out_pos;
	sd.on_eof = direct_on_eof;
	ssize_t ret = splice_through_internal_pipe(in, &sd, actor);
	// The input position moves only when bytes were transferred, and then to the end of what was
	// written, not of what was read.
	if (ret > 0)
		*in_pos = sd.position;
	return ret;
}

// Shared by all output files and not reset here, so the warning appears once however many writers
// claim too much.
bool exceeded_warned;

} // namespace

extern "C" {

// These pages need a confirm step, since a page-cache page can enter the pipe before its data has
// been read or be truncated while it waits there.
const pipe_buf_ops pagecache_buf_callbacks = {
    .confirm = pagecache_confirm,
    .release = reference_release,
    .steal = pagecache_steal,
    .get = pipe_buf_page_get,
};

const pipe_buf_ops userpage_buf_callbacks = {
    .confirm = nullptr,
    .release = reference_release,
    .steal = userpage_steal,
    .get = pipe_buf_page_get,
};

const pipe_buf_ops splice_default_buf_callbacks = {
    .confirm = nullptr,
    .release = pipe_buf_generic_release,
    .steal = pipe_buf_generic_steal,
    .get = pipe_buf_page_get,
};

// The wait-queue wakeup serves sleepers and pollers, and kill_fasync serves readers that asked for
// a signal.
void pipe_wake_readers(pipe_info *p)
{
	__wake_up_sync_key(&p->rd_wait, TASK_INTERRUPTIBLE, poll_key(POLL_READABLE));
	kill_fasync(&p->reader_async_list, SIGIO_NUMBER, POLL_REASON_IN);
}

void pipe_wake_writers(pipe_info *p)
{
	__wake_up_sync_key(&p->wr_wait, TASK_INTERRUPTIBLE, poll_key(POLL_WRITABLE));
	kill_fasync(&p->writer_async_list, SIGIO_NUMBER, POLL_REASON_OUT);
}

// Takes over the buffer's reference on each path: it is either copied into a slot or released
// here. The caller must therefore not release the buffer after an error. The pipe must be locked.
ssize_t add_to_pipe(pipe_info *p, pipe_buf *buf)
{
	ssize_t ret;
	if (!p->reader_count) {
		(void)send_sig(SIGPIPE, get_current(), 0);
		ret = -EPIPE;
	} else if (splice_pipe_full(p)) {
		ret = -EAGAIN;
	} else {
		u32 ht = splice_ring_word(p);
		*splice_slot(p, pipe_head(ht)) = *buf;
		splice_ring_set(p, u16(pipe_head(ht) + 1), pipe_tail(ht));
		return buf->len;
	}
	buf->ops->release(p, buf);
	return ret;
}

// Each page of the set ends either in a slot or in release_unused, so the caller keeps none. Three
// 100-byte pages offered to a pipe with two free slots return 200, and release_unused is called
// for index 2.
ssize_t splice_pages_to_pipe(pipe_info *p, splice_page_set *set)
{
	if (!set->count)
		return 0;
	unsigned used = 0;
	ssize_t ret = 0;
	if (!p->reader_count) {
		(void)send_sig(SIGPIPE, get_current(), 0);
		ret = -EPIPE;
	} else {
		while (used < set->count && !splice_pipe_full(p)) {
			u32 ht = splice_ring_word(p);
			pipe_buf *b = splice_slot(p, pipe_head(ht));
			b->pg = set->pages[used];
			b->offset = set->partial[used].offset;
			b->len = set->partial[used].len;
			b->private_word = set->partial[used].private_word;
			b->flags = 0;
			b->ops = set->ops;
			splice_ring_set(p, u16(pipe_head(ht) + 1), pipe_tail(ht));
			ret += b->len;
			used++;
		}
		// Nothing was added because the pipe was full from the start; a partial fill reports its
		// byte count instead.
		if (!ret)
			ret = -EAGAIN;
	}
	for (unsigned n = used; n < set->count; n++)
		set->release_unused(set, n);
	return ret;
}

// Returns 1 with a non-empty buffer at the tail, 0 when the feed should end, or a negative error.
// A pending signal is honoured on entry even if data is ready, so a long transfer can be
// interrupted between rounds.
int splice_next_buffer(pipe_info *p, splice_descriptor *sd) NO_THREAD_SAFETY_ANALYSIS
{
	if (pending_signal())
		return -ERESTARTSYS;
	for (;;) {
		while (splice_pipe_empty(p)) {
			// Once something has moved, an empty pipe ends the call with that count instead of
			// waiting for more.
			if (!p->writer_count || sd->moved)
				return 0;
			if (sd->flags & SPLICE_FLAG_NONBLOCK)
				return -EAGAIN;
			if (pending_signal())
				return -ERESTARTSYS;
			// The postponed wakeup has to go out before sleeping. Otherwise writers could keep
			// waiting for room already freed while this side waits for their data.
			if (sd->wake_writers) {
				pipe_wake_writers(p);
				sd->wake_writers = false;
			}
			pipe_sleep_until_readable(p);
		}
		pipe_buf *b = splice_slot(p, pipe_tail(splice_ring_word(p)));
		if (b->len)
			return 1;
		drop_tail(p, sd);
	}
}

// Runs with the pipe locked by the caller. The actor returns how many of the offered bytes it
// took; zero or an error ends the feed. An error after some progress is dropped in favour of the
// count moved so far.
ssize_t splice_feed_actor(pipe_info *p, splice_descriptor *sd, splice_step_callback actor)
{
	sd->moved = 0;
	sd->wake_writers = false;
	int ret = 0;
	while ((ret = splice_next_buffer(p, sd)) > 0) {
		bool done = false;
		while (!splice_pipe_empty(p)) {
			pipe_buf *b = splice_slot(p, pipe_tail(splice_ring_word(p)));
			// One call offers at most one buffer and no more than is still wanted. An actor that
			// takes fewer bytes is called again on the rest of the same buffer.
			sd->offered = min(b->len, sd->wanted);
			int err = confirm_buf(p, b);
			if (err) {
				ret = err == -ENODATA ? 0 : err;
				done = true;
				break;
			}
			ret = actor(p, b, sd);
			if (ret <= 0) {
				done = true;
				break;
			}
			b->offset += u32(ret);
			b->len -= u32(ret);
			sd->moved += u32(ret);
			sd->position += ret;
			sd->offered -= u32(ret);
			sd->wanted -= u32(ret);
			if (!b->len)
				drop_tail(p, sd);
			if (!sd->wanted) {
				done = true;
				break;
			}
		}
		if (done)
			break;
	}
	if (sd->wake_writers)
		pipe_wake_writers(p);
	return sd->moved ? ssize_t(sd->moved) : ret;
}

ssize_t splice_from_pipe_locked(pipe_info *p, file *out, s64 *ppos, size_t len, unsigned flags,
				splice_step_callback actor)
{
	splice_descriptor sd = {};
	sd.wanted = u32(len);
	sd.flags = flags;
	sd.position = *ppos;
	sd.target = out;
	// Takes the lock itself, so callers must come without it. The actor then runs under the pipe
	// lock.
	pipe_lock(p);
	ssize_t ret = splice_feed_actor(p, &sd, actor);
	pipe_unlock(p);
	if (ret > 0)
		*ppos = sd.position;
	return ret;
}

ssize_t copy_splice_read(file *in, s64 *ppos, pipe_info *p, size_t len, unsigned)
{
	// Each page read will need its own slot, so the length is cut to the free slots first. With 3
	// free slots and 4096-byte pages, a request for 100000 bytes becomes 12288.
	size_t room = size_t(splice_free_slots(p) * PAGE_SIZE);
	len = min(len, room);
	unsigned npages = unsigned((len + PAGE_SIZE - 1) / PAGE_SIZE);
	if (!npages)
		return 0;
	/* One block: the page pieces, then the page pointers. */
	void *block = kmalloc(npages * (sizeof(bio_segment) + sizeof(page *)), GFP_KERNEL);
	if (!block)
		return -ENOMEM;
	auto *vec = static_cast<bio_segment *>(block);
	auto **pages = reinterpret_cast<page **>(vec + npages);
	unsigned got = 0;
	while (got < npages) {
		// Running out of memory part way only shortens the read; it fails with -ENOMEM just when
		// no page at all was obtained.
		page *pg = alloc_page(GFP_HIGHUSER);
		if (!pg)
			break;
		pages[got++] = pg;
	}
	if (!got) {
		kfree(block);
		return -ENOMEM;
	}
	size_t usable = min<size_t>(len, size_t(got) * PAGE_SIZE);
	size_t rest = usable;
	for (unsigned n = 0; n < got; n++) {
		vec[n].page = pages[n];
		vec[n].offset = 0;
		vec[n].len = u32(min<size_t>(rest, PAGE_SIZE));
		rest -= vec[n].len;
	}
	iov_iter to;
	iov_iter_bvec(&to, iter_dest, vec, got, usable);
	kiocb req;
	kiocb_init_sync(&req, in);
	req.pos = *ppos;
	ssize_t ret = in->ops->read_iterator(&req, &to);
	unsigned keep = 0;
	if (ret > 0) {
		// Only pages holding data are kept. If 12288 bytes were asked for and 5000 were read, keep
		// is 2, the third page is freed, and the buffers get 4096 and 904 bytes.
		keep = unsigned((size_t(ret) + PAGE_SIZE - 1) / PAGE_SIZE);
		*ppos = req.pos;
	}
	// The destination is kernel pages, so the caller is told to retry instead of being given a bad
	// user address error.
	if (ret == -EFAULT)
		ret = -EAGAIN;
	for (unsigned n = keep; n < got; n++)
		__free_page(pages[n]);
	size_t remaining = ret > 0 ? size_t(ret) : 0;
	for (unsigned n = 0; n < keep; n++) {
		u32 ht = splice_ring_word(p);
		pipe_buf *b = splice_slot(p, pipe_head(ht));
		*b = pipe_buf{};
		b->pg = pages[n];
		b->offset = 0;
		b->len = u32(min<size_t>(remaining, PAGE_SIZE));
		b->ops = &splice_default_buf_callbacks;
		remaining -= b->len;
		splice_ring_set(p, u16(pipe_head(ht) + 1), pipe_tail(ht));
	}
	kfree(block);
	return ret;
}

ssize_t splice_read_into_pipe_unchecked(file *in, s64 *ppos, pipe_info *p, size_t len,
					unsigned flags)
{
	if (!(in->mode & FM_READ))
		return -EBADF;
	if (!len)
		return 0;
	len = min<size_t>(len, SPLICE_MAX_DIRECT);
	splice_read_op op = file_splice_read_op(in->ops);
	if (!op)
		return -EINVAL;
	// The reader is not asked for more than the free slots can hold, as bytes without a slot would
	// have nowhere to go.
	len = min<size_t>(len, size_t(splice_free_slots(p)) * PAGE_SIZE);
	// Direct I/O reads into fresh pages through the read iterator, so its data does not come from
	// page-cache buffers.
	if (in->flags & OPEN_DIRECT)
		return copy_splice_read(in, ppos, p, len, flags);
	return op(in, ppos, p, len, flags);
}

ssize_t splice_read_into_pipe(file *in, s64 *ppos, pipe_info *p, size_t len, unsigned flags)
{
	int err = rw_verify_area(READ, in, ppos, len);
	if (err)
		return err;
	return splice_read_into_pipe_unchecked(in, ppos, p, len, flags);
}

ssize_t iter_file_splice_write(pipe_info *p, file *out, s64 *ppos, size_t len, unsigned flags)
{
	if (!out->ops->write_iterator)
		return -EINVAL;
	unsigned nvec = p->slot_limit;
	auto *vec = static_cast<bio_segment *>(kcalloc(nvec, sizeof(bio_segment), GFP_KERNEL));
	if (!vec)
		return -ENOMEM;
	pipe_lock(p);
	splice_descriptor sd = {};
	sd.wanted = u32(len);
	sd.flags = flags;
	sd.position = *ppos;
	sd.target = out;
	ssize_t ret = 0;
	while (sd.wanted) {
		ret = splice_next_buffer(p, &sd);
		if (ret <= 0)
			break;
		// The vector was sized before the lock was taken, and splice_next_buffer may have slept
		// while the pipe was enlarged. If allocation fails, vec is null and the final kfree does
		// nothing.
		if (p->slot_limit > nvec) {
			kfree(vec);
			nvec = p->slot_limit;
			vec = static_cast<bio_segment *>(
			    kcalloc(nvec, sizeof(bio_segment), GFP_KERNEL));
			if (!vec) {
				ret = -ENOMEM;
				break;
			}
		}
		/* Gather the buffers from the tail on, up to what is wanted. */
		size_t left = sd.wanted, total = 0;
		unsigned n = 0;
		bool stop = false;
		u32 ht = splice_ring_word(p);
		// Ring indexes are u16 and may wrap, so the loop compares for equality with the head
		// instead of using less-than. Buffers are only looked at here; nothing is consumed until
		// the write has reported its count.
		for (u16 i = pipe_tail(ht); i != pipe_head(ht) && left && n < nvec; i++) {
			pipe_buf *b = splice_slot(p, i);
			if (!b->len)
				continue;
			int err = confirm_buf(p, b);
			if (err) {
				if (err != -ENODATA)
					ret = err;
				else
					ret = 0;
				// Buffers gathered before the failing one are still written. The error is returned
				// only if nothing moved; otherwise the next call meets the same buffer again.
				stop = true;
				break;
			}
			size_t this_len = min<size_t>(b->len, left);
			vec[n].page = b->pg;
			vec[n].offset = b->offset;
			vec[n].len = u32(this_len);
			n++;
			left -= this_len;
			total += this_len;
		}
		if (stop && !n)
			break;
		iov_iter from;
		iov_iter_bvec(&from, iter_source, vec, n, total);
		kiocb req;
		kiocb_init_sync(&req, out);
		req.pos = sd.position;
		ret = out->ops->write_iterator(&req, &from);
		sd.position = req.pos;
		if (ret <= 0)
			break;
		if (size_t(ret) > total) {
			if (!exceeded_warned) {
				exceeded_warned = true;
				pr_warn("Splice Exceeded! ret=%zd tot=%zu left=%zu\n", ret, total,
					size_t(sd.wanted));
			}
			// consume_tail must not be asked for more than was gathered. A claim of 3050 bytes for
			// a 3000-byte request counts as 3000.
			ret = ssize_t(total);
		}
		sd.moved += u32(ret);
		sd.wanted -= u32(ret);
		*ppos = sd.position;
		/* Consume what was written from the tail. */
		consume_tail(p, &sd, size_t(ret));
		if (stop)
			break;
	}
	kfree(vec);
	if (sd.wake_writers)
		pipe_wake_writers(p);
	pipe_unlock(p);
	return sd.moved ? ssize_t(sd.moved) : ret;
}

ssize_t splice_pipe_to_socket(pipe_info *p, file *out, s64 *, size_t len,
			      unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	socket *s = sock_file_to_socket(out);
	if (!s)
		return -EINVAL;
	// Limits one send to 16 page pieces, so the vector fits on the stack; longer transfers go
	// round the outer loop again.
	constexpr unsigned MAX_VECS = 16;
	bio_segment vec[MAX_VECS];
	splice_descriptor sd = {};
	ssize_t total = 0, ret = 0;
	pipe_lock(p);
	while (len) {
		if (pending_signal()) {
			ret = -ERESTARTSYS;
			break;
		}
		bool stop = false;
		while (splice_pipe_empty(p)) {
			// With bytes already sent, an empty pipe ends the call instead of waiting for more
			// data.
			if (!p->writer_count || total) {
				stop = true;
				break;
			}
			if (flags & SPLICE_FLAG_NONBLOCK) {
				ret = -EAGAIN;
				stop = true;
				break;
			}
			if (pending_signal()) {
				ret = -ERESTARTSYS;
				stop = true;
				break;
			}
			if (sd.wake_writers) {
				pipe_wake_writers(p);
				sd.wake_writers = false;
			}
			pipe_sleep_until_readable(p);
		}
		if (stop)
			break;
		/* Gather page vectors from the tail on, up to the length. */
		size_t gathered = 0;
		unsigned n = 0;
		u32 ht = splice_ring_word(p);
		u16 i = pipe_tail(ht);
		for (; i != pipe_head(ht) && gathered < len && n < MAX_VECS; i++) {
			pipe_buf *b = splice_slot(p, i);
			if (!b->len)
				continue;
			int err = confirm_buf(p, b);
			if (err) {
				ret = err == -ENODATA ? 0 : err;
				stop = true;
				break;
			}
			size_t take = min<size_t>(b->len, len - gathered);
			vec[n].page = b->pg;
			vec[n].offset = b->offset;
			vec[n].len = u32(take);
			n++;
			gathered += take;
		}
		if (!n)
			break;
		sock_message m = {};
		m.flags = SOCK_MSG_SPLICE_PAGES;
		// Tells the socket that another send follows. With 20 buffers of 100 bytes and len 2000,
		// the first send carries 1600 bytes and is marked, since buffers and length remain; the
		// second carries the last 400 unmarked unless the caller set the flag.
		if ((flags & SPLICE_FLAG_MORE) || (gathered < len && i != pipe_head(ht)))
			m.flags |= SOCK_MSG_MORE;
		if (out->flags & 0x800u) /* a non-blocking socket file */
			m.flags |= SOCK_MSG_DONTWAIT;
		iov_iter_bvec(&m.iter, iter_source, vec, n, gathered);
		ret = sock_sendmsg(s, &m);
		if (ret <= 0)
			break;
		if (size_t(ret) > gathered)
			ret = ssize_t(gathered);
		/* Consume what was sent from the tail. */
		consume_tail(p, &sd, size_t(ret));
		total += ret;
		len -= size_t(ret);
		if (stop)
			break;
	}
	pipe_unlock(p);
	if (sd.wake_writers)
		pipe_wake_writers(p);
	return total ? total : ret;
}

ssize_t splice_write_from_pipe(pipe_info *p, file *out, s64 *ppos, size_t len, unsigned flags)
{
	splice_write_op op = file_splice_write_op(out->ops);
	if (!op)
		return -EINVAL;
	return op(p, out, ppos, len, flags);
}

ssize_t splice_through_internal_pipe(file *in, splice_descriptor *sd, splice_direct_actor actor)
{
	if (!(in->mode & FM_SEEK))
		return -EINVAL;
	task_struct *t = get_current();
	pipe_info *p = t->splice_pipe;
	// The pipe is created on first use and kept in the task for later transfers until
	// splice_task_exit. The reader count of 1 keeps producers from failing with -EPIPE.
	if (!p) {
		p = pipe_info_alloc();
		if (!p)
			return -ENOMEM;
		/* One reader and no files: the task's own, never locked. */
		p->reader_count = 1;
		t->splice_pipe = p;
	}
	size_t len = sd->wanted;
	unsigned caller_flags = sd->flags;
	bool more = caller_flags & SPLICE_FLAG_MORE;
	// The caller's non-blocking flag applies to reading the input only, so the actor may wait. The
	// output is told to expect more until the read that completes the length.
	sd->flags = (caller_flags & ~SPLICE_FLAG_NONBLOCK) | SPLICE_FLAG_MORE;
	WARN_ON_ONCE(!splice_pipe_empty(p));
	ssize_t ret = 0, bytes = 0;
	bool early = false;
	while (len) {
		s64 pos = sd->position;
		ret = splice_read_into_pipe_unchecked(in, &pos, p, len, caller_flags);
		if (ret < 0) {
			early = true;
			break;
		}
		if (!ret) {
			// The output was last told more would follow, but the input ended early. on_eof lets
			// it finish, unless the caller itself announced more data.
			if (bytes && !more && sd->on_eof)
				sd->on_eof(sd);
			early = true;
			break;
		}
		size_t read_len = size_t(ret);
		sd->wanted = u32(read_len);
		if (read_len == len && !more)
			sd->flags &= ~SPLICE_FLAG_MORE;
		s64 prev = sd->position;
		ret = actor(p, sd);
		if (ret <= 0) {
			sd->position = prev;
			early = true;
			break;
		}
		bytes += ret;
		len -= size_t(ret);
		sd->position = pos;
		if (size_t(ret) < read_len) {
			// The input position follows the bytes written. After reading 8192 bytes at position 0
			// and writing 5000, it becomes 5000, and the 3192 left in the pipe are discarded below
			// and can be read again.
			sd->position = prev + ret;
			early = true;
			break;
		}
	}
	if (early) {
		// Goes over all slots, not just head to tail; slots already drained have null ops and are
		// skipped. The next transfer needs to find the pipe empty.
		for (unsigned n = 0; n < p->slot_count; n++)
			release_buf(p, &p->slots[n]);
	}
	splice_ring_set(p, 0, 0);
	if (!(in->flags & OPEN_NOATIME))
		touch_atime(&in->f_path);
	return bytes ? bytes : ret;
}

ssize_t do_splice_direct(file *in, s64 *in_pos, file *out, s64 *out_pos, size_t len, unsigned flags)
{
	return direct_common(in, in_pos, out, out_pos, len, flags, direct_actor_frozen);
}

ssize_t splice_file_range(file *in, s64 *in_pos, file *out, s64 *out_pos, size_t len)
{
	return direct_common(in, in_pos, out, out_pos, min<size_t>(len, SPLICE_MAX_DIRECT), 0,
			     direct_actor_plain);
}

void splice_task_exit(task_struct *t)
{
	pipe_info *p = t->splice_pipe;
	if (!p)
		return;
	// The pointer is cleared before the pipe is freed, so the task no longer refers to it.
	t->splice_pipe = nullptr;
	pipe_info_free(p);
}

} // extern "C"
