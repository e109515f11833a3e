/*
 * Event counters: writers add to a 64-bit count, readers take it whole
 * (or one unit in semaphore mode). The count, its waits and its wake-ups
 * change with interrupts off, so the kernel side may signal a counter
 * from interrupt context.
 */
#include <norva/anon_inodes.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/eventfd.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/idr.h>
#include <norva/ioctl.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

namespace
{

// Keeps a 64-bit counter behind a file descriptor, for user programs and kernel code to signal one
// another. The lock of the counter's wait queue guards the count as well, so testing the count,
// going to sleep and waking others cannot slip past each other. Readers, writers and pollers share
// that queue and are told apart by the wake-up key. The file holds one reference and each
// successful kernel lookup adds one; the last put frees the counter.
constexpr u64 COUNT_MAX = ~0ull;
DEFINE_IDA(eventfd_ids);

extern const file_ops eventfd_fops;

void ctx_free(eventfd_counter *ctx)
{
	// The id is negative if none was allocated, and then there is nothing to give back.
	if (ctx->id >= 0)
		ida_free(&eventfd_ids, unsigned(ctx->id));
	kfree(ctx);
}

/* Wakes the counter's waiters with key, the task marked as inside a counter wake-up. */
void wake_marked(eventfd_counter *ctx, u32 key) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *t = get_current();
	// Wake-up callbacks run inside this window with the queue's lock held. The mark lets
	// eventfd_signal_mask refuse a signal from such a callback, which could otherwise recurse or
	// deadlock on the lock.
	t->flags |= TASK_FLAG_EVENTFD_WAKE;
	if (waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(key));
	t->flags &= ~TASK_FLAG_EVENTFD_WAKE;
}

/* Sleeps on the counter's queue (its lock held, interrupts off) until ready(): 0 or -ERESTARTSYS.
 */
template <typename Ready>
int sleep_until(eventfd_counter *ctx, Ready ready) NO_THREAD_SAFETY_ANALYSIS
{
	wait_entry w;
	init_wait_entry(&w, WAIT_EXCLUSIVE);
	int err = 0;
	// The condition is tested again after each wake-up, as another task may have used up the count
	// first. Both outcomes return with the lock held, so the caller unlocks.
	while (!ready()) {
		if (wait_queue_locked_irq_sleep(&ctx->wqh, &w)) {
			err = -ERESTARTSYS;
			break;
		}
	}
	list_del_init(&w.link);
	store_once(get_current()->run_state, u32(TASK_RUNNING));
	return err;
}

ssize_t eventfd_write(file *f, const char *buf, size_t count, s64 *)
{
	auto *ctx = static_cast<eventfd_counter *>(f->private_data);
	if (count != sizeof(u64))
		return -EINVAL;
	u64 value;
	if (_copy_from_user(&value, buf, sizeof(value)))
		return -EFAULT;
	if (value == COUNT_MAX)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	// Subtracting avoids overflow and keeps the sum at COUNT_MAX - 1 or less. At COUNT_MAX - 1 the
	// difference is 1, so only a value of 0 fits; at COUNT_MAX not even that does.
	auto fits = [ctx, value]() { return COUNT_MAX - ctx->count > value; };
	if (!fits()) {
		if (f->flags & FILE_O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		if (int err = sleep_until(ctx, fits)) {
			spin_unlock_irq(&ctx->wqh.lock);
			return err;
		}
	}
	ctx->count += value;
	wake_marked(ctx, POLL_EVENT_IN);
	spin_unlock_irq(&ctx->wqh.lock);
	return sizeof(u64);
}

ssize_t eventfd_read(kiocb *req, iov_iter *to)
{
	auto *ctx = static_cast<eventfd_counter *>(req->f->private_data);
	if (iov_iter_count(to) < sizeof(u64))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!ctx->count) {
		if ((req->f->flags & FILE_O_NONBLOCK) || (req->flags & IOCB_NOWAIT)) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		if (int err = sleep_until(ctx, [ctx]() { return ctx->count != 0; })) {
			spin_unlock_irq(&ctx->wqh.lock);
			return err;
		}
	}
	// With a count of 3, semaphore mode takes 1 and leaves 2; otherwise the reader gets 3 and
	// leaves 0.
	u64 value = (ctx->flags & EVENTFD_SEMAPHORE) ? 1 : ctx->count;
	ctx->count -= value;
	wake_marked(ctx, POLL_EVENT_OUT);
	spin_unlock_irq(&ctx->wqh.lock);
	/* A fault here loses the value taken. */
	if (_copy_to_iter(&value, sizeof(value), to) != sizeof(value))
		return -EFAULT;
	return sizeof(u64);
}

u32 eventfd_poll(file *f, poll_registration *reg)
{
	auto *ctx = static_cast<eventfd_counter *>(f->private_data);
	// Registers before reading the count, so a change in between still wakes the poller.
	poll_wait(f, &ctx->wqh, reg);
	u64 count;
	{
		spin_guard_irqsave g(&ctx->wqh.lock);
		count = ctx->count;
	}
	u32 mask = 0;
	if (count > 0)
		mask |= POLL_EVENT_IN;
	// Only kernel signals can bring the count this far, since user writes stop one short.
	if (count == COUNT_MAX)
		mask |= POLL_EVENT_ERR;
	// Writable means that a value of 1 would fit, hence the limit one below the largest user
	// count.
	if (count < COUNT_MAX - 1)
		mask |= POLL_EVENT_OUT;
	return mask;
}

int eventfd_release(inode *, file *f)
{
	auto *ctx = static_cast<eventfd_counter *>(f->private_data);
	// Pollers may outlast the descriptor, and kernel holders the file, so waiters are told of the
	// hang-up before the file's reference goes.
	__wake_up(&ctx->wqh, TASK_NORMAL, 0, poll_key(POLL_EVENT_HUP));
	eventfd_ctx_put(ctx);
	return 0;
}

const file_ops eventfd_fops = {
    .seek = noop_llseek,
    .write = eventfd_write,
    .read_iterator = eventfd_read,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_descriptor_info = eventfd_show_fdinfo,
};

} // namespace

extern "C" {

void eventfd_show_fdinfo(seq_file *m, file *f)
{
	auto *ctx = static_cast<eventfd_counter *>(f->private_data);
	u64 count;
	int id;
	{
		spin_guard_irqsave g(&ctx->wqh.lock);
		count = ctx->count;
		id = ctx->id;
	}
	seq_printf(m, "eventfd-count: %16llx\neventfd-id: %d\neventfd-semaphore: %d\n",
		   static_cast<unsigned long long>(count), id,
		   (ctx->flags & EVENTFD_SEMAPHORE) ? 1 : 0);
}

long eventfd2_call(u32 initval, u32 flags)
{
	if (flags & ~EVENTFD_FLAGS)
		return -EINVAL;
	auto *ctx = static_cast<eventfd_counter *>(kzalloc(sizeof(eventfd_counter), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	atomic_set(&ctx->refs, 1);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = initval;
	ctx->flags = flags;
	ctx->id = -1;
	// EVENTFD_SEMAPHORE stays in ctx->flags and is not passed on as a file flag.
	u32 file_flags = OPEN_RDWR | (flags & (FILE_O_NONBLOCK | OPEN_CLOEXEC));
	int fd = get_unused_fd_flags(file_flags & OPEN_CLOEXEC);
	if (fd < 0) {
		ctx_free(ctx);
		return fd;
	}
	file *f =
	    anon_inode_file_create_mode("[eventfd]", &eventfd_fops, ctx, file_flags, FM_NOWAIT);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		ctx_free(ctx);
		return ptr_error(f);
	}
	// A failure here is tolerated: the id stays negative and the counter works without one. The
	// descriptor is installed last, because user space can use the file from that moment.
	ctx->id = ida_alloc(&eventfd_ids, GFP_KERNEL);
	fd_install(u32(fd), f);
	return fd;
}

long eventfd_call(u32 initval)
{
	return eventfd2_call(initval, 0);
}

eventfd_counter *eventfd_ctx_fileget(file *f)
{
	// The operations table identifies a counter's file, so private_data is not interpreted for
	// other files.
	if (f->ops != &eventfd_fops)
		return error_ptr<eventfd_counter>(-EINVAL);
	auto *ctx = static_cast<eventfd_counter *>(f->private_data);
	atomic_inc(&ctx->refs);
	return ctx;
}

eventfd_counter *eventfd_ctx_fdget(int fd)
{
	file *f = fget(u32(fd));
	if (!f)
		return error_ptr<eventfd_counter>(-EBADF);
	eventfd_counter *ctx = eventfd_ctx_fileget(f);
	// The counter has its own reference by now, so the file may go.
	fput(f);
	return ctx;
}

void eventfd_signal_mask(eventfd_counter *ctx, u32 mask)
{
	if (WARN_ON_ONCE(get_current()->flags & TASK_FLAG_EVENTFD_WAKE))
		return;
	unsigned long irq;
	spin_lock_irqsave(&ctx->wqh.lock, irq);
	// Stops at COUNT_MAX and does not wrap, but still wakes the waiters.
	if (ctx->count != COUNT_MAX)
		ctx->count++;
	wake_marked(ctx, POLL_EVENT_IN | mask);
	spin_unlock_irqrestore(&ctx->wqh.lock, irq);
}

void eventfd_ctx_put(eventfd_counter *ctx)
{
	if (atomic_dec_and_test(&ctx->refs))
		ctx_free(ctx);
}

} // extern "C"
