/*
 * Pipes and FIFOs. A pipe is a ring of page-sized slots under one mutex;
 * writers fill pages taken from a small per-pipe cache of spare pages
 * (allocated before the lock is taken), readers drain the ring and give
 * the pages back to the cache. Anonymous pipes live on the internal
 * "pipefs"; a FIFO inode of any file system gets the same ring on its
 * first open. Pages are charged to the owning user's per-user record.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/iov_iter.h>
#include <norva/ioctl.h>
#include <norva/libfs.h>
#include <norva/mm.h>
#include <norva/mount.h>
#include <norva/open.h>
#include <norva/panic.h>
#include <norva/pipe.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/splice.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/uid_cache.h>
#include <norva/user_copy.h>

#include <asm/current.h>

namespace
{

/* pipe2's notification-queue flag (it shares its value with O_EXCL). */
constexpr u32 PIPE_NOTIFICATION_FLAG = 0x80;
constexpr u32 PIPE2_FLAGS = OPEN_CLOEXEC | OPEN_DIRECT | FILE_O_NONBLOCK | PIPE_NOTIFICATION_FLAG;
constexpr unsigned PIPE_MAX_SLOTS = 65535;
constexpr unsigned PIPE_SOFT_LIMIT_SLOTS = 2;
/* Spare pages kept across an unlock. */
constexpr unsigned PIPE_SPARE_KEPT = 2;
constexpr u32 PIPE_INODE_MODE = MODE_FIFO | 0600;

vfsmount *pipefs_mount;

/* Pipe files keep a counter snapshot in the storage of the position lock. */
static_assert(sizeof(mutex) >= sizeof(u64));
// The value is copied with memcpy because the lock's storage holds no u64 object. pipe_poll_events
// compares it with writer_opens to decide whether a reader sees a hang-up.
u64 snapshot_of(const file *f)
{
	u64 v;
	memcpy(&v, &f->position_lock, sizeof(v));
	return v;
}
void snapshot_set(file *f, u64 v)
{
	memcpy(&f->position_lock, &v, sizeof(v));
}

// Both ring positions sit in one 32-bit word, so a single load gives a matching pair even without
// the pipe lock; the sleep conditions and poll depend on that. Head is in the upper half: head 3
// and tail 1 are stored as 0x00030001.
u32 ring_word(const pipe_info *p) NO_THREAD_SAFETY_ANALYSIS
{
	return load_once(p->head_tail);
}
bool ring_empty(u32 ht)
{
	return pipe_head(ht) == pipe_tail(ht);
}
bool ring_full(u32 ht, u32 limit)
{
	return pipe_occupancy(ht) >= limit;
}
// Head and tail are replaced in one store, so a lockless ring_word never sees a new head with an
// old tail. Changing them needs the pipe lock, since callers compute the new word from one they
// read earlier.
void ring_set(pipe_info *p, u16 head, u16 tail) REQUIRES(p->lock)
{
	store_once(p->head_tail, (u32(head) << 16) | tail);
}
// Positions run freely over 16 bits and are masked only here, which requires slot_count to be a
// power of two. With 16 slots, position 65535 maps to slot 15 and the next position, 0, maps to
// slot 0, so the wrap of the u16 leaves no gap.
pipe_buf *slot_at(pipe_info *p, u16 index)
{
	return &p->slots[index & (p->slot_count - 1)];
}

// A pipe without writers also counts as readable, because a read then returns end of file at once
// instead of sleeping. The loads are single ones since sleep_unlocked evaluates this without the
// lock.
bool readable(const pipe_info *p)
{
	return !ring_empty(ring_word(p)) || !load_once(p->writer_count);
}
// The mirror of readable: without readers a write has nothing to wait for and must run on to fail
// with -EPIPE.
bool writable(const pipe_info *p)
{
	return !ring_full(ring_word(p), load_once(p->slot_limit)) || !load_once(p->reader_count);
}

/* Anonymous-pipe buffers: a drained page goes to the spare cache when nobody else holds it;
 * stealing is the generic one (a page held by nobody else). */
void anon_release(pipe_info *p, pipe_buf *b)
{
	page *pg = b->pg;
	// A count of 1 means the slot held the last reference, so the page can be filled again by a
	// later write. If others still hold it, only this reference is dropped, as refilling would
	// change data under them.
	if (page_count(pg) == 1 && p->spare_count < PIPE_SPARE_PAGES) {
		p->spare_pages[p->spare_count++] = pg;
		return;
	}
	__free_page(pg);
}

const pipe_buf_ops anon_buf_ops = {
    .confirm = nullptr,
    .release = anon_release,
    .steal = pipe_buf_generic_steal,
    .get = pipe_buf_page_get,
};

void slot_release(pipe_info *p, pipe_buf *b)
{
	const pipe_buf_ops *ops = b->ops;
	// A non-null ops marks a slot as occupied, and pipe_info_free releases each slot so marked.
	// Clearing it before the callback keeps a drained slot from being released twice.
	b->ops = nullptr;
	ops->release(p, b);
}

int slot_confirm(pipe_info *p, pipe_buf *b)
{
	return b->ops->confirm ? b->ops->confirm(p, b) : 0;
}

bool privileged_for_limits()
{
	return capable(CAP_SYS_RESOURCE) || capable(CAP_SYS_ADMIN);
}
// A limit of 0 switches the check off, and reaching the limit exactly is still allowed: with a
// soft limit of 16384, a total of 16384 passes and 16385 does not.
bool soft_limit_reached(unsigned long pages)
{
	unsigned long soft = load_once(pipe_user_pages_soft);
	return soft && pages > soft;
}
bool hard_limit_reached(unsigned long pages)
{
	unsigned long hard = load_once(pipe_user_pages_hard);
	return hard && pages > hard;
}

/* Unlock, then drop the spare pages beyond the first two outside the lock. */
void unlock_trimmed(pipe_info *p) RELEASE(p->lock)
{
	// The array can take the whole cache, so the loop needs no bound of its own. Pages are only
	// collected under the lock; freeing them after the unlock keeps the critical section short.
	page *extra[PIPE_SPARE_PAGES];
	unsigned n = 0;
	while (p->spare_count > PIPE_SPARE_KEPT)
		extra[n++] = p->spare_pages[--p->spare_count];
	mutex_unlock(&p->lock);
	while (n)
		__free_page(extra[--n]);
}

// Readers sleep as exclusive waiters, so one call wakes at most one of them, plus any
// non-exclusive waiters such as pollers. That is why a woken reader that leaves data behind must
// wake the next one itself.
void wake_readers(pipe_info *p)
{
	__wake_up_sync_key(&p->rd_wait, TASK_INTERRUPTIBLE, poll_key(POLL_READABLE));
}
void wake_writers(pipe_info *p)
{
	__wake_up_sync_key(&p->wr_wait, TASK_INTERRUPTIBLE, poll_key(POLL_WRITABLE));
}

/*
 * Sleeps until cond holds, dropping the pipe lock while asleep: 0, or
 * -ERESTARTSYS when a signal ends the sleep. Exclusive waits wake one
 * reader or writer at a time.
 */
template <typename Cond>
int sleep_unlocked(pipe_info *p, waitqueue_head *wq, bool exclusive, Cond cond) REQUIRES(p->lock)
{
	// From here until the lock is taken again, cond runs unlocked, so the conditions passed in
	// read shared state through load_once. A true result can be stale by the time the lock is
	// held; callers have to look at the ring again.
	mutex_unlock(&p->lock);
	wait_entry w;
	init_wait_entry(&w, exclusive ? WAIT_EXCLUSIVE : 0);
	int ret = 0;
	for (;;) {
		// The entry is queued and the task state set before cond is tested. A wake-up arriving
		// between the test and schedule() then makes the task runnable again instead of being
		// lost.
		if (prepare_to_wait_event(wq, &w, TASK_INTERRUPTIBLE)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (cond())
			break;
		schedule();
		/*
		 * The wake-up most often met the condition and took the entry off
		 * the queue: tested first, the queue is joined again only when not.
		 */
		if (cond())
			break;
	}
	finish_wait(wq, &w);
	// The lock is retaken on the signal path too, so callers unlock in the same way whatever the
	// result.
	mutex_lock(&p->lock);
	return ret;
}

pipe_info *pipe_of(const file *f)
{
	return static_cast<pipe_info *>(f->private_data);
}

bool nonblocking(const kiocb *req)
{
	return (req->f->flags & FILE_O_NONBLOCK) || (req->flags & IOCB_NOWAIT);
}

// Drains slots from the tail until the request is met, the ring is empty with something already
// read, a packet ends or an error occurs. An error is returned only if nothing was copied;
// otherwise the byte count wins. It sleeps only while nothing has been read and a writer still
// exists, so a short read is normal and 0 means end of file.
ssize_t pipe_ring_read(kiocb *req, iov_iter *to)
{
	size_t total = iov_iter_count(to);
	if (!total)
		return 0;
	pipe_info *p = pipe_of(req->f);
	ssize_t ret = 0;
	bool waited = false, wake_writer = false;
	mutex_lock(&p->lock);
	for (;;) {
		u32 ht = ring_word(p);
		// Sampled before the slot is drained: writers sleep only on a full ring, so only the step
		// from full to not full has to wake one.
		bool was_full = ring_full(ht, p->slot_limit);
		if (!ring_empty(ht)) {
			u16 tail = pipe_tail(ht);
			pipe_buf *b = slot_at(p, tail);
			size_t chars = b->len;
			size_t want = total - size_t(ret);
			if (chars > want) {
				// A buffer marked whole may not be split. If it does not fit the space left, it
				// stays in the ring for a later read, and -ENOBUFS is returned only when nothing
				// was copied before it.
				if (b->flags & PIPE_BUF_WHOLE) {
					if (!ret)
						ret = -ENOBUFS;
					break;
				}
				chars = want;
			}
			int err = slot_confirm(p, b);
			if (err) {
				if (!ret)
					ret = err;
				break;
			}
			size_t copied = copy_page_to_iter(b->pg, b->offset, chars, to);
			// A short copy leaves offset and len untouched, so the slot stays in the ring and its
			// bytes are not counted in ret.
			if (copied < chars) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += ssize_t(copied);
			b->offset += u32(copied);
			b->len -= u32(copied);
			/* A packet is consumed by one read, whatever its length. */
			if (b->flags & PIPE_BUF_PACKET)
				b->len = 0;
			if (!b->len) {
				slot_release(p, b);
				ring_set(p, pipe_head(ht), u16(tail + 1));
				wake_writer |= was_full;
				// A packet also ends the read, even with room left in the buffer, so two packets
				// never run together in one result.
				if (b->flags & PIPE_BUF_PACKET)
					break;
			}
			if (size_t(ret) == total)
				break;
			continue;
		}
		// With no writer left, ret is still 0 here if nothing was read, which is the end-of-file
		// result.
		if (!load_once(p->writer_count) || ret)
			break;
		if (nonblocking(req)) {
			ret = -EAGAIN;
			break;
		}
		/* Let writers see the space before sleeping. */
		if (wake_writer) {
			wake_writers(p);
			kill_fasync(&p->writer_async_list, SIGIO_NUMBER, POLL_REASON_OUT);
			wake_writer = false;
		}
		if (sleep_unlocked(p, &p->rd_wait, true, [p] { return readable(p); })) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		waited = true;
	}
	// Sampled under the lock, because after the unlock another task may have changed the ring.
	bool now_empty = ring_empty(ring_word(p));
	unlock_trimmed(p);
	if (wake_writer)
		wake_writers(p);
	// This reader may have used up the single exclusive wake-up while data remains, so it passes
	// the wake-up on; otherwise other readers could sleep beside a ring that is not empty.
	if (waited && !now_empty)
		wake_readers(p);
	if (wake_writer)
		kill_fasync(&p->writer_async_list, SIGIO_NUMBER, POLL_REASON_OUT);
	return ret;
}

page *spare_take(pipe_info *p) REQUIRES(p->lock)
{
	// Falls back to allocating under the lock when the cache is empty, for instance when a write
	// needs more pages than it brought along.
	if (p->spare_count)
		return p->spare_pages[--p->spare_count];
	return alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
}

void spare_put(pipe_info *p, page *pg) REQUIRES(p->lock)
{
	// Never fails: a page that finds the cache full is freed, so the caller gives up ownership
	// either way.
	if (p->spare_count < PIPE_SPARE_PAGES)
		p->spare_pages[p->spare_count++] = pg;
	else
		__free_page(pg);
}

void broken_pipe()
{
	(void)send_sig(SIGPIPE, get_current(), 0);
}

/*
 * A full pipe: -EAGAIN for a non-blocking write, -ERESTARTSYS with a signal
 * pending, else readers are told and the writer sleeps until there is room.
 * Out of line: a write that finds room keeps a smaller frame.
 */
__noinline int write_wait_for_room(kiocb *req, pipe_info *p, bool was_empty) REQUIRES(p->lock)
{
	// ret in the caller decides what is reported: after a partial write these errors are dropped
	// and the byte count is returned.
	if (nonblocking(req))
		return -EAGAIN;
	if (signal_pending_check(get_current()))
		return -ERESTARTSYS;
	/* Full: let readers drain before sleeping. */
	if (was_empty)
		wake_readers(p);
	kill_fasync(&p->reader_async_list, SIGIO_NUMBER, POLL_REASON_IN);
	(void)sleep_unlocked(p, &p->wr_wait, true, [p] { return writable(p); });
	return 0;
}

// Brings pages to the cache, tries to append the odd tail length to the last slot, then fills one
// new slot per page until the data is used up. It sleeps whenever the ring is full and looks at
// the readers again after each sleep. Like the read side, it reports an error only if nothing was
// written.
ssize_t pipe_ring_write(kiocb *req, iov_iter *from)
{
	size_t total = iov_iter_count(from);
	if (!total)
		return 0;
	pipe_info *p = pipe_of(req->f);

	/* Pages for this write, taken before the lock so that steady traffic allocates none under
	 * it. */
	page *fresh[PIPE_SPARE_PAGES];
	// Rounds up to whole pages, capped at the cache size: with 4096-byte pages, 10000 bytes need
	// (10000 + 4095) / 4096 = 3.
	unsigned wanted =
	    unsigned(min<size_t>(PIPE_SPARE_PAGES, (total + PAGE_SIZE - 1) / PAGE_SIZE));
	// Read without the lock, so this is only a guess. If it proves wrong, spare_take allocates the
	// missing pages and spare_put frees the surplus.
	unsigned have = min(wanted, load_once(p->spare_count));
	unsigned nfresh = 0;
	for (unsigned i = have; i < wanted; i++) {
		page *pg = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
		// A failed allocation is not an error yet: spare_take tries again under the lock and the
		// write fails with -ENOMEM only there.
		if (!pg)
			break;
		fresh[nfresh++] = pg;
	}

	ssize_t ret = 0;
	bool waited = false, wake_next_writer = false;
	mutex_lock(&p->lock);
	while (nfresh)
		spare_put(p, fresh[--nfresh]);

	// Decides at the end whether readers need waking. They sleep only on an empty ring, so data
	// added to a ring that already held some needs no wake-up, unless an edge-triggered poller has
	// been seen.
	bool was_empty = ring_empty(ring_word(p));
	if (!load_once(p->reader_count)) {
		broken_pipe();
		ret = -EPIPE;
		goto out;
	}

	/* A write that is no whole number of pages may merge into the head slot. */
	if (size_t rest = total % PAGE_SIZE; rest && !was_empty) {
		u32 ht = ring_word(p);
		// Head names the next free slot, so the last filled one is head - 1; the cast keeps the
		// step correct when head is 0.
		pipe_buf *b = slot_at(p, u16(pipe_head(ht) - 1));
		if ((b->flags & PIPE_BUF_CAN_MERGE) && b->offset + b->len + rest <= PAGE_SIZE) {
			int err = slot_confirm(p, b);
			if (err) {
				ret = err;
				goto out;
			}
			size_t copied = copy_page_from_iter(b->pg, b->offset + b->len, rest, from);
			// len has not been advanced yet, so bytes copied before the fault stay outside the
			// visible part of the buffer.
			if (copied < rest) {
				ret = -EFAULT;
				goto out;
			}
			b->len += u32(copied);
			ret = ssize_t(copied);
			if (!iov_iter_count(from))
				goto out;
		}
	}

	for (;;) {
		// Tested on every pass, since the last reader may have left while this writer slept with
		// the lock dropped.
		if (!load_once(p->reader_count)) {
			broken_pipe();
			if (!ret)
				ret = -EPIPE;
			break;
		}
		u32 ht = ring_word(p);
		if (!ring_full(ht, p->slot_limit)) {
			page *pg = spare_take(p);
			if (!pg) {
				if (!ret)
					ret = -ENOMEM;
				break;
			}
			size_t chunk = min<size_t>(PAGE_SIZE, iov_iter_count(from));
			size_t copied = copy_page_from_iter(pg, 0, chunk, from);
			// The page goes back to the cache without having entered the ring, so readers never
			// see a partly copied chunk from a faulting source.
			if (copied < chunk && iov_iter_count(from)) {
				spare_put(p, pg);
				if (!ret)
					ret = -EFAULT;
				break;
			}
			u16 head = pipe_head(ht);
			pipe_buf *b = slot_at(p, head);
			b->pg = pg;
			b->offset = 0;
			b->len = u32(copied);
			b->ops = &anon_buf_ops;
			// In direct mode each slot is a packet of its own and is never merged into. With
			// 4096-byte pages, a 5000-byte write into an empty pipe becomes packets of 4096 and
			// 904 bytes, taken by separate reads.
			b->flags =
			    (req->f->flags & OPEN_DIRECT) ? PIPE_BUF_PACKET : PIPE_BUF_CAN_MERGE;
			b->private_word = 0;
			// The slot is complete before head moves past it, which is what makes it part of the
			// ring.
			ring_set(p, u16(head + 1), pipe_tail(ht));
			ret += ssize_t(copied);
			if (!iov_iter_count(from))
				break;
			continue;
		}
		int err = write_wait_for_room(req, p, was_empty);
		if (err) {
			if (!ret)
				ret = err;
			break;
		}
		// Taken afresh after the sleep: readers may have emptied the ring meanwhile, and then the
		// data about to be added must wake them again.
		was_empty = ring_empty(ring_word(p));
		waited = true;
	}
out:
	bool still_room = !ring_full(ring_word(p), p->slot_limit);
	// Writers are woken one at a time, so a writer that slept hands the wake-up on while room is
	// left.
	wake_next_writer = waited && still_room;
	// Edge-triggered pollers expect an event for new data even when the ring already held some, so
	// once one has been seen every write wakes the read side.
	bool edge = p->edge_poller_seen;
	unlock_trimmed(p);
	if (was_empty || edge)
		wake_readers(p);
	kill_fasync(&p->reader_async_list, SIGIO_NUMBER, POLL_REASON_IN);
	if (wake_next_writer)
		wake_writers(p);
	return ret;
}

ssize_t fifo_read(kiocb *req, iov_iter *to)
{
	ssize_t ret = pipe_ring_read(req, to);
	if (ret > 0 && !(req->f->flags & OPEN_NOATIME))
		touch_atime(&req->f->f_path);
	return ret;
}

ssize_t fifo_write(kiocb *req, iov_iter *from)
{
	ssize_t ret = pipe_ring_write(req, from);
	if (ret > 0) {
		/* The modification time only when the super block takes writes without waiting. */
		super_block *sb = req->f->f_inode->sb;
		if (sb->freeze.frozen == SB_UNFROZEN) {
			int err = file_update_time(req->f);
			if (err)
				ret = err;
		}
	}
	return ret;
}

long pipe_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	pipe_info *p = pipe_of(f);
	mutex_lock(&p->lock);
	u32 ht = ring_word(p);
	int count = 0;
	// The counter is a u16 like the positions, so the walk passes from 65535 to 0 and still meets
	// head.
	for (u16 i = pipe_tail(ht); i != pipe_head(ht); i++)
		count += int(slot_at(p, i)->len);
	mutex_unlock(&p->lock);
	// The copy comes after the unlock, because touching user memory may fault and sleep.
	return _copy_to_user(reinterpret_cast<void *>(arg), &count, sizeof(count)) ? -EFAULT : 0;
}

/* Drops one file's share of the pipe; the last frees it and detaches it from the inode. */
void pipe_info_put(inode *i, pipe_info *p)
{
	// file_count is guarded by the inode's spinlock, not the pipe mutex. An opener in
	// pipe_open_fifo therefore either finds the pipe and adds its share before the last put, or
	// finds the pointer cleared and makes a new pipe.
	spin_lock(&i->lock);
	bool last = --p->file_count == 0;
	if (last)
		i->pipe = nullptr;
	spin_unlock(&i->lock);
	if (last)
		pipe_info_free(p);
}

int pipe_release(inode *i, file *f)
{
	pipe_info *p = pipe_of(f);
	mutex_lock(&p->lock);
	if (f->mode & FM_READ)
		p->reader_count--;
	if (f->mode & FM_WRITE)
		p->writer_count--;
	/* One side gone: wake everyone so that readers see EOF and writers EPIPE. */
	if (!p->reader_count != !p->writer_count) {
		__wake_up(&p->rd_wait, TASK_NORMAL, 0, poll_key(POLL_READABLE | POLL_EVENT_HUP));
		__wake_up(&p->wr_wait, TASK_NORMAL, 0, poll_key(POLL_WRITABLE | POLL_EVENT_ERR));
		kill_fasync(&p->reader_async_list, SIGIO_NUMBER, POLL_REASON_IN);
		kill_fasync(&p->writer_async_list, SIGIO_NUMBER, POLL_REASON_OUT);
	}
	// The unlock has to come before the put, which may free the pipe together with this mutex.
	mutex_unlock(&p->lock);
	pipe_info_put(i, p);
	return 0;
}

int pipe_async_notify(int fd, file *f, int on)
{
	pipe_info *p = pipe_of(f);
	int ret = 0;
	mutex_lock(&p->lock);
	if (f->mode & FM_READ)
		ret = fasync_helper(fd, f, on, &p->reader_async_list);
	if (ret >= 0 && (f->mode & FM_WRITE)) {
		ret = fasync_helper(fd, f, on, &p->writer_async_list);
		// A file open both ways must be on both lists or on neither, so a failure on the write
		// list takes back the read registration.
		if (ret < 0 && (f->mode & FM_READ))
			(void)fasync_helper(-1, f, 0, &p->reader_async_list);
	}
	mutex_unlock(&p->lock);
	return ret < 0 ? ret : 0;
}

/* Waits in rd_wait until the counter moves from its value at entry; -ERESTARTSYS on a signal. */
int wait_for_partner(pipe_info *p, u32 *counter) REQUIRES(p->lock)
{
	// The counter counts opens, not present users. A partner that opens and closes before this
	// task runs still ends the wait, which a test of the current count would miss.
	u32 seen = *counter;
	return sleep_unlocked(p, &p->rd_wait, false,
			      [counter, seen] { return load_once(*counter) != seen; });
}

void wake_partner(pipe_info *p)
{
	// Waiting openers of both sides sleep in rd_wait, so this one queue serves blocked readers and
	// writers alike.
	wake_up_all(&p->rd_wait);
}

/* Pipefs: every inode a pipe's, named "pipe:[N]". */
char *pipefs_dname(dentry *d, char *buf, int len)
{
	return dentry_name_printf(buf, len, "pipe:[%llu]",
				  static_cast<unsigned long long>(d->d_inode->ino));
}

constexpr dentry_ops pipefs_dentry_ops = {.dname = pipefs_dname};

constexpr super_block_ops pipefs_super_ops = {
    .fs_statfs = simple_statfs,
};

int pipefs_context_init(fs_context *fc)
{
	pseudo_fs_context *ctx = pseudo_fs_context_init(fc, PIPEFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pipefs_super_ops;
	ctx->dentry_ops = &pipefs_dentry_ops;
	return 0;
}

fs_type pipefs_type = {.name = "pipefs",
		       .flags = 0,
		       .context_init = pipefs_context_init,
		       .parameters = nullptr,
		       .super_kill = kill_anon_super};

inode *pipe_inode_new(pipe_info **out)
{
	inode *i = new_inode(pipefs_mount->sb);
	if (!i)
		return nullptr;
	i->ino = get_next_ino();
	pipe_info *p = pipe_info_alloc();
	if (!p) {
		iput(i);
		return nullptr;
	}
	i->pipe = p;
	// One share for each of the two files pipe_files_create is about to make; the counts of
	// readers and writers are likewise set before either file exists.
	p->file_count = 2;
	p->reader_count = p->writer_count = 1;
	i->fops = &pipe_anon_fops;
	/* Dirty from the start, so that it never reaches a writeback list. */
	i->state |= I_DIRTY_ALL;
	i->mode = PIPE_INODE_MODE;
	const cred *c = current_cred();
	i->uid = c->fsuid;
	i->gid = c->fsgid;
	timespec64 now = current_time(i);
	inode_set_atime_to_ts(i, now);
	inode_set_mtime_to_ts(i, now);
	inode_set_ctime_to_ts(i, now);
	*out = p;
	return i;
}

void pipe_file_setup(file *f, pipe_info *p)
{
	f->private_data = p;
	// Zero differs from writer_opens, which starts at 1, so a hang-up is reported as soon as the
	// last writer is gone.
	snapshot_set(f, 0);
	(void)stream_open(f->f_inode, f);
	f->mode |= FM_NOWAIT;
	f->mode = (f->mode & ~FM_NOTIFY_MASK) | FM_NOTIFY_ON;
}

/* The two files of a new pipe: 0 with res[0] the read end, or a negative error. */
int pipe_files_create(file **res, u32 flags)
{
	// Unknown flag bits are refused before anything is allocated.
	if (flags & ~PIPE2_FLAGS)
		return -EINVAL;
	pipe_info *p;
	inode *i = pipe_inode_new(&p);
	if (!i)
		return -ENFILE;
	if (flags & PIPE_NOTIFICATION_FLAG) {
		iput(i); /* frees the pipe with the inode's last reference */
		return -ENOPKG;
	}
	file *w = alloc_file_pseudo(i, pipefs_mount, "",
				    OPEN_WRONLY | (flags & (FILE_O_NONBLOCK | OPEN_DIRECT)),
				    &pipe_anon_fops);
	if (is_error_ptr(w)) {
		iput(i);
		return int(ptr_error(w));
	}
	pipe_file_setup(w, p);
	file *r = file_alloc_clone(w, OPEN_RDONLY | (flags & FILE_O_NONBLOCK), &pipe_anon_fops);
	if (is_error_ptr(r)) {
		/* The write end's release drops its share; the read end's share goes with it. */
		p->reader_count = 0;
		p->file_count = 1;
		fput(w);
		return int(ptr_error(r));
	}
	pipe_file_setup(r, p);
	// Both files exist by now; on the failure paths above, res is left unwritten.
	res[0] = r;
	res[1] = w;
	return 0;
}

long pipe_create_call(int *fds, u32 flags)
{
	file *files[2];
	int err = pipe_files_create(files, flags);
	if (err)
		return err;
	int fd[2];
	fd[0] = get_unused_fd_flags(flags & OPEN_CLOEXEC);
	if (fd[0] >= 0) {
		fd[1] = get_unused_fd_flags(flags & OPEN_CLOEXEC);
		if (fd[1] < 0) {
			put_unused_fd(u32(fd[0]));
			// The error is moved to fd[0], so the one test below covers a failure of either
			// descriptor.
			fd[0] = fd[1];
		}
	}
	if (fd[0] < 0) {
		fput(files[0]);
		fput(files[1]);
		return fd[0];
	}
	// The numbers are copied out before the files are installed. Up to this point everything can
	// be undone; after fd_install other threads may use the descriptors, and the table owns the
	// file references.
	if (_copy_to_user(fds, fd, sizeof(fd))) {
		put_unused_fd(u32(fd[0]));
		put_unused_fd(u32(fd[1]));
		fput(files[0]);
		fput(files[1]);
		return -EFAULT;
	}
	fd_install(u32(fd[0]), files[0]);
	fd_install(u32(fd[1]), files[1]);
	return 0;
}

/* Rounds a requested size in bytes: 0 for one that cannot be a pipe's. */
unsigned size_round(unsigned long size)
{
	// Results are powers of two of at least one page, as slot_at's mask needs. With 4096-byte
	// pages, 0 gives 4096 and 5000 gives 8192; the largest accepted size, 2^31, still fits in an
	// unsigned.
	if (size > (1ul << 31))
		return 0;
	if (size < PAGE_SIZE)
		return PAGE_SIZE;
	unsigned long s = PAGE_SIZE;
	while (s < size)
		s <<= 1;
	return unsigned(s);
}

int pipe_max_size_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			  s64 *ppos)
{
	if (!write)
		return proc_douintvec(e, write, buf, lenp, ppos);
	// The number is parsed into a local copy of the table entry, so pipe_max_size never holds an
	// unrounded or rejected value. Being rounded, it also gives pipe_info_alloc a power of two
	// when divided by the page size.
	unsigned v = 0;
	sysctl_table_entry tmp = *e;
	tmp.data = &v;
	int err = proc_douintvec_minmax(&tmp, write, buf, lenp, ppos);
	if (err)
		return err;
	unsigned rounded = size_round(v);
	if (!rounded)
		return -ERANGE;
	store_once(pipe_max_size, rounded);
	return 0;
}

const unsigned pipe_max_size_min = 1;

} // namespace

extern "C" {

unsigned pipe_max_size = 1048576;
unsigned long pipe_user_pages_soft = 16384;
// Starts at zero, which means no hard limit until one is set.
unsigned long pipe_user_pages_hard;

const sysctl_table_entry fs_pipe_sysctls[PIPE_SYSCTL_COUNT] = {
    {"pipe-max-size", &pipe_max_size, sizeof(pipe_max_size), 0644, pipe_max_size_handler, nullptr,
     const_cast<unsigned *>(&pipe_max_size_min), nullptr},
    {"pipe-user-pages-hard", &pipe_user_pages_hard, sizeof(pipe_user_pages_hard), 0644,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"pipe-user-pages-soft", &pipe_user_pages_soft, sizeof(pipe_user_pages_soft), 0644,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
};

// The address of this table also marks a pipe as anonymous: pipe_open_fifo compares the inode's
// fops with it and then skips waiting for a partner.
const file_ops pipe_anon_fops = {
    .read_iterator = pipe_ring_read,
    .write_iterator = pipe_ring_write,
    .poll = pipe_poll,
    .ioctl = reinterpret_cast<file_op_slot>(pipe_ioctl),
    .open = pipe_open_fifo,
    .release = pipe_release,
    .async_notify = pipe_async_notify,
    .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
};

const file_ops pipe_fifo_fops = {
    .read_iterator = fifo_read,
    .write_iterator = fifo_write,
    .poll = pipe_poll,
    .ioctl = reinterpret_cast<file_op_slot>(pipe_ioctl),
    .open = pipe_open_fifo,
    .release = pipe_release,
    .async_notify = pipe_async_notify,
    .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
};

void pipe_lock(pipe_info *p) NO_THREAD_SAFETY_ANALYSIS
{
	if (p->file_count)
		mutex_lock(&p->lock);
}

void pipe_unlock(pipe_info *p) NO_THREAD_SAFETY_ANALYSIS
{
	if (p->file_count)
		mutex_unlock(&p->lock);
}

void pipe_lock_both(pipe_info *a, pipe_info *b) NO_THREAD_SAFETY_ANALYSIS
{
	BUG_ON(a == b);
	// Both locks are taken in address order, so two tasks locking the same pair with swapped
	// arguments cannot deadlock. Equal arguments would block on a mutex already held, hence the
	// BUG_ON.
	if (a > b) {
		pipe_info *t = a;
		a = b;
		b = t;
	}
	pipe_lock(a);
	pipe_lock(b);
}

pipe_info *pipe_info_of_file(const file *f)
{
	// private_data is a pipe only for files with one of these two tables, so the table is checked
	// before the cast.
	if (f->ops != &pipe_anon_fops && f->ops != &pipe_fifo_fops)
		return nullptr;
	return pipe_of(f);
}

void pipe_sleep_until_readable(pipe_info *p)
{
	(void)sleep_unlocked(p, &p->rd_wait, false, [p] { return readable(p); });
}

void pipe_sleep_until_writable(pipe_info *p)
{
	(void)sleep_unlocked(p, &p->wr_wait, false, [p] { return writable(p); });
}

unsigned long pipe_user_charge(uid_entry *user, unsigned long old_slots, unsigned long new_slots)
{
	// Returns the user's new total. The unsigned difference wraps when shrinking, and the addition
	// wraps back: going from 16 to 2 slots takes 14 off the total.
	return __atomic_add_fetch(&user->pipe_pages, new_slots - old_slots, __ATOMIC_RELAXED);
}

pipe_info *pipe_info_alloc(void)
{
	// The pipe keeps this reference until pipe_info_free, because the charge has to be returned to
	// the same user even if another one closes the pipe last.
	uid_entry *user = uid_entry_hold(current_cred()->user);
	auto *p = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
	if (!p) {
		uid_entry_put(user);
		return nullptr;
	}
	unsigned slots = PIPE_DEFAULT_SLOTS;
	unsigned max_size = load_once(pipe_max_size);
	if (max_size < PIPE_DEFAULT_SLOTS * PAGE_SIZE && !capable(CAP_SYS_RESOURCE))
		slots = max_size / PAGE_SIZE;
	unsigned long pages = pipe_user_charge(user, 0, slots);
	if (soft_limit_reached(pages) && !privileged_for_limits()) {
		// Over the soft limit the pipe is still created, only smaller. The charge is exchanged in
		// step with slots, so the failure path always returns the amount currently charged.
		pages = pipe_user_charge(user, slots, PIPE_SOFT_LIMIT_SLOTS);
		slots = PIPE_SOFT_LIMIT_SLOTS;
	}
	if (hard_limit_reached(pages) && !privileged_for_limits())
		goto fail;
	p->slots = static_cast<pipe_buf *>(kcalloc(slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT));
	if (!p->slots)
		goto fail;
	init_waitqueue_head(&p->rd_wait);
	init_waitqueue_head(&p->wr_wait);
	// The open counters start at 1, not 0, so that a snapshot of 0 counts as different from them.
	p->reader_opens = p->writer_opens = 1;
	p->slot_limit = p->slot_count = p->charged_slots = slots;
	p->owner_user = user;
	mutex_init_generic(&p->lock);
	return p;
fail:
	(void)pipe_user_charge(user, slots, 0);
	kfree(p);
	uid_entry_put(user);
	return nullptr;
}

void pipe_info_free(pipe_info *p) NO_THREAD_SAFETY_ANALYSIS
{
	(void)pipe_user_charge(p->owner_user, p->charged_slots, 0);
	uid_entry_put(p->owner_user);
	// Slots go before the spare pages: anon_release may move a drained page into the cache, and
	// the loop after this one frees it from there.
	for (unsigned n = 0; n < p->slot_count; n++) {
		pipe_buf *b = &p->slots[n];
		if (b->ops)
			slot_release(p, b);
	}
	while (p->spare_count)
		__free_page(p->spare_pages[--p->spare_count]);
	kfree(p->slots);
	kfree(p);
}

int pipe_open_fifo(inode *i, file *f)
{
	bool anonymous = i->fops == &pipe_anon_fops;
	// Overwritten below only for a non-blocking reader that finds no writer.
	snapshot_set(f, 0);
	spin_lock(&i->lock);
	pipe_info *p = i->pipe;
	if (p) {
		p->file_count++;
		spin_unlock(&i->lock);
	} else {
		// The spinlock is dropped for the allocation, which may sleep; the pointer therefore has
		// to be checked again before the new pipe is installed.
		spin_unlock(&i->lock);
		pipe_info *fresh = pipe_info_alloc();
		if (!fresh)
			return -ENOMEM;
		fresh->file_count = 1;
		spin_lock(&i->lock);
		/* Another opener may have installed one meanwhile. */
		if (i->pipe) {
			p = i->pipe;
			p->file_count++;
		} else {
			p = i->pipe = fresh;
			fresh = nullptr;
		}
		spin_unlock(&i->lock);
		if (fresh)
			pipe_info_free(fresh);
	}
	f->private_data = p;
	mutex_lock(&p->lock);
	(void)stream_open(i, f);
	int ret = 0;
	switch (f->mode & (FM_READ | FM_WRITE)) {
	case FM_READ:
		p->reader_opens++;
		if (p->reader_count++ == 0)
			wake_partner(p);
		if (!anonymous && !p->writer_count) {
			if (f->flags & FILE_O_NONBLOCK) {
				/* No hang-up is reported until a writer has come and gone. */
				snapshot_set(f, p->writer_opens);
			} else if (wait_for_partner(p, &p->writer_opens)) {
				// An interrupted open takes back its count. If that was the last reader, writers
				// are woken to notice it. reader_opens stays raised, as it only records that an
				// open took place.
				if (--p->reader_count == 0)
					wake_up_all(&p->wr_wait);
				ret = -ERESTARTSYS;
			}
		}
		break;
	case FM_WRITE:
		// This refusal comes before any counter is touched, so only the file's share has to be
		// dropped below.
		if (!anonymous && (f->flags & FILE_O_NONBLOCK) && !p->reader_count) {
			ret = -ENXIO;
			break;
		}
		p->writer_opens++;
		if (p->writer_count++ == 0)
			wake_partner(p);
		if (!anonymous && !p->reader_count && wait_for_partner(p, &p->reader_opens)) {
			if (--p->writer_count == 0)
				wake_up_all(&p->rd_wait);
			ret = -ERESTARTSYS;
		}
		break;
	// Such an opener is its own partner and never waits.
	case FM_READ | FM_WRITE:
		p->reader_opens++;
		p->writer_opens++;
		p->reader_count++;
		p->writer_count++;
		if (p->reader_count == 1 || p->writer_count == 1)
			wake_partner(p);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&p->lock);
	// A failed open gives back the share taken at the top, which may free a pipe that nobody else
	// uses.
	if (ret)
		pipe_info_put(i, p);
	return ret;
}

// Expects the pipe lock held and slots a power of two. The pipe is changed only after the last
// possible failure, so on error the old ring stays in full use.
int pipe_ring_resize(pipe_info *p, unsigned slots)
{
	if (slots > PIPE_MAX_SLOTS)
		return -EINVAL;
	auto *fresh = static_cast<pipe_buf *>(kcalloc(slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT));
	if (!fresh)
		return -ENOMEM;
	unsigned long flags = arch_local_irq_save();
	u32 ht = ring_word(p);
	u32 n = pipe_occupancy(ht);
	// Data is never dropped: a ring holding 5 filled slots cannot shrink to 4 and gives -EBUSY.
	if (slots < n) {
		arch_local_irq_restore(flags);
		kfree(fresh);
		return -EBUSY;
	}
	/* Occupied slots in order to the start of the new array (two pieces when they wrap). */
	u16 tail = pipe_tail(ht);
	for (u32 k = 0; k < n; k++)
		fresh[k] = *slot_at(p, u16(tail + k));
	pipe_buf *old = p->slots;
	p->slots = fresh;
	p->slot_count = p->slot_limit = p->charged_slots = slots;
	// Positions restart with tail 0 and head n to match the copied order. If n equals slots, the
	// ring is simply full.
	ring_set(p, u16(n), 0);
	arch_local_irq_restore(flags);
	kfree(old);
	// The new ring may have room where the old one had none, so every sleeping writer checks
	// again.
	wake_up_all(&p->wr_wait);
	return 0;
}

long pipe_size_control(file *f, unsigned cmd, unsigned long arg)
{
	pipe_info *p = pipe_info_of_file(f);
	if (!p)
		return -EBADF;
	mutex_lock(&p->lock);
	long ret;
	switch (cmd) {
	case FCNTL_GETPIPE_SZ:
		ret = long(p->slot_limit) * long(PAGE_SIZE);
		break;
	case FCNTL_SETPIPE_SZ: {
		unsigned size = size_round(arg);
		if (!size) {
			ret = -EINVAL;
			break;
		}
		unsigned slots = size / PAGE_SIZE;
		// Limits apply only to growth, so a user already over a limit can still shrink a pipe.
		bool growing = slots > p->slot_limit;
		if (growing && size > load_once(pipe_max_size) && !capable(CAP_SYS_RESOURCE)) {
			ret = -EPERM;
			break;
		}
		unsigned long old = p->charged_slots;
		// Charged first and checked afterwards: of two pipes of one user growing at once, the
		// later charge sees the sum of both, so they cannot slip past the limit together. Each
		// failure below exchanges the charge back, and charged_slots changes only when the resize
		// succeeds.
		unsigned long pages = pipe_user_charge(p->owner_user, old, slots);
		if (growing && (hard_limit_reached(pages) || soft_limit_reached(pages)) &&
		    !privileged_for_limits()) {
			(void)pipe_user_charge(p->owner_user, slots, old);
			ret = -EPERM;
			break;
		}
		int err = pipe_ring_resize(p, slots);
		if (err) {
			(void)pipe_user_charge(p->owner_user, slots, old);
			ret = err;
			break;
		}
		ret = long(p->slot_limit) * long(PAGE_SIZE);
		break;
	}
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&p->lock);
	return ret;
}

u32 pipe_poll(file *f, poll_registration *reg)
{
	pipe_info *p = pipe_of(f);
	// The queues are joined before the state is sampled, so a change right after the sample still
	// wakes the poller.
	if (f->mode & FM_READ)
		poll_wait(f, &p->rd_wait, reg);
	if (f->mode & FM_WRITE)
		poll_wait(f, &p->wr_wait, reg);
	return pipe_poll_events(f, reg ? reg->key : 0);
}

u32 pipe_poll_events(file *f, u32 key)
{
	pipe_info *p = pipe_of(f);
	if (key & POLL_EVENT_EDGE)
		store_once(p->edge_poller_seen, true);
	u32 ht = ring_word(p);
	u32 mask = 0;
	if (f->mode & FM_READ) {
		if (!ring_empty(ht))
			mask |= POLL_READABLE;
		// A reader that opened a FIFO without blocking and without a writer holds, say, snapshot 1
		// with writer_opens 1, and sees no hang-up. After a writer has opened and closed,
		// writer_opens is 2 and the hang-up is reported.
		if (!load_once(p->writer_count) && snapshot_of(f) != load_once(p->writer_opens))
			mask |= POLL_EVENT_HUP;
	}
	if (f->mode & FM_WRITE) {
		if (!ring_full(ht, load_once(p->slot_limit)))
			mask |= POLL_WRITABLE;
		if (!load_once(p->reader_count))
			mask |= POLL_EVENT_ERR;
	}
	return mask;
}

bool pipe_buf_page_get(pipe_info *, pipe_buf *b)
{
	folio *fo = reinterpret_cast<folio *>(b->pg);
	if (WARN_ON_ONCE(folio_ref_count(fo) <= 0))
		return false;
	// Refuses another reference near the counter's limit, since an overflow could free a page
	// still in use. On false the caller holds no new reference.
	if (folio_ref_count(fo) >= FOLIO_REF_SOFT_LIMIT && folio_ref_count_over_limit_slowpath(fo))
		return false;
	folio_get(fo);
	return true;
}

void pipe_buf_generic_release(pipe_info *, pipe_buf *b)
{
	__free_page(b->pg);
}

bool pipe_buf_generic_steal(pipe_info *, pipe_buf *b)
{
	if (page_count(b->pg) != 1)
		return false;
	// Success returns with the folio locked, and the caller takes over that lock along with the
	// page.
	folio_lock(reinterpret_cast<folio *>(b->pg));
	return true;
}

int pipe_create_files(file **res, u32 flags)
{
	return pipe_files_create(res, flags);
}

long pipe_call(int *fds)
{
	return pipe_create_call(fds, 0);
}

long pipe2_call(int *fds, u32 flags)
{
	return pipe_create_call(fds, flags);
}

void pipefs_init(void)
{
	if (register_filesystem(&pipefs_type))
		panic("Cannot register pipefs");
	vfsmount *m = kern_mount_type(&pipefs_type);
	if (is_error_ptr(m))
		panic("Cannot mount pipefs");
	// pipe_inode_new takes its super block from this mount, so no pipe can be made before it is
	// set.
	pipefs_mount = m;
}

} // extern "C"

static int pipefs_initcall(void)
{
	pipefs_init();
	return 0;
}
fs_initcall(pipefs_initcall);

SYSCTL_TABLE_LATE(pipe_sysctls_init, "fs", fs_pipe_sysctls, PIPE_SYSCTL_COUNT);
