/*
 * Signal descriptors: a read takes the reading task's next pending signal
 * of the descriptor's set (its own queue first, then its process's) and
 * returns it as a 128-byte record. The set is stored as its complement,
 * the form the dequeueing takes, without the kill and stop signals.
 */
#include <norva/anon_inodes.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/signalfd.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

struct signalfd_ctx {
	// A set bit means "leave this signal alone". signalfd4_call replaces the set under siglock,
	// and effective_mask copies it with that lock held.
	signal_set sigmask; /* the complement of the wanted set */
};

extern const file_ops signalfd_fops;

// Tells which part of signal_info holds valid data, and so which record fields
// signalfd_fill_record may fill.
enum class layout { kill, timer, poll, fault, fault_mce, child, queued, syscall };

constexpr int SIGNAL_BUS = 7, SIGNAL_POLL = 29;

// The number alone does not decide the layout. A positive code is read together with the signal,
// while zero and negative codes decide by themselves, whatever the signal is.
layout layout_of(const signal_info *info)
{
	int sig = info->signo, code = info->code;
	// Tested before the sign of the code, as it means the kill layout for every signal: SIGSEGV
	// with this code is not a fault record.
	if (code == SIGINFO_KERNEL)
		return layout::kill;
	if (code > 0) {
		switch (sig) {
		case SIGILL:
		case SIGFPE:
		case SIGSEGV:
		case SIGTRAP:
			return layout::fault;
		case SIGNAL_BUS:
			// Codes 4 and 5 also carry an address granularity, so SIGNAL_BUS with code 4 fills
			// addr and addr_lsb, and with code 2 addr only.
			return code == 4 || code == 5 ? layout::fault_mce : layout::fault;
		case SIGCHLD:
			return layout::child;
		case SIGNAL_POLL:
			return layout::poll;
		case SIGSYS:
			return layout::syscall;
		default:
			return layout::kill;
		}
	}
	switch (code) {
	case SIGINFO_TIMER:
		return layout::timer;
	case SIGINFO_SIGIO:
		return layout::poll;
	case SIGINFO_QUEUE:
	case SIGINFO_MESGQ:
	case SIGINFO_ASYNCIO:
		return layout::queued;
	default:
		return layout::kill;
	}
}

// Extends the sign before the byte swap: -1 becomes 64 one bits, and 0x80001000 becomes
// 0xffffffff80001000.
be64 widened(s32 v)
{
	return cpu_to_be64(u64(s64(v)));
}

void effective_mask(const signalfd_ctx *ctx, signal_set *out) NO_THREAD_SAFETY_ANALYSIS
{
	*out = ctx->sigmask;
	// Needs siglock held, for the stored set as well as for the action flags. Signals whose action
	// is immutable are added to the copy, so they are not taken here; ctx itself stays unchanged.
	sighand *sh = get_current()->sighand;
	for (int sig = 1; sig <= SIGNAL_COUNT; ++sig)
		if (sh->action[sig - 1].flags & ACT_IMMUTABLE)
			signal_set_add(out, sig);
}

/* With the handler lock held: the next wanted signal, or 0. */
int take_signal(const signalfd_ctx *ctx, signal_info *info) NO_THREAD_SAFETY_ANALYSIS
{
	signal_set mask;
	effective_mask(ctx, &mask);
	int type;
	return signal_dequeue(&mask, info, &type);
}

/* One signal: blocking as allowed; the signal number, -EAGAIN or -ERESTARTSYS. */
int dequeue_one(const signalfd_ctx *ctx, signal_info *info, bool nonblock) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *t = get_current();
	sighand *sh = t->sighand;
	spin_lock_irq(&sh->siglock);
	int sig = take_signal(ctx, info);
	// Nothing is queued on this path, so a signal already pending, or a caller that may not block,
	// costs one lock round.
	if (sig || nonblock) {
		spin_unlock_irq(&sh->siglock);
		return sig ? sig : -EAGAIN;
	}
	wait_entry w;
	init_wait_entry(&w, 0);
	// This wake function leaves the entry on the queue, so one add before the loop and one removal
	// after it cover any number of wake-ups.
	w.wake_fn = default_wake_function;
	add_wait_queue(&sh->signalfd_wqh, &w);
	for (;;) {
		// Set before the queues are looked at. A signal sent after the look makes the task
		// runnable again, and schedule() then returns instead of sleeping through it.
		store_once(t->run_state, u32(TASK_INTERRUPTIBLE));
		sig = take_signal(ctx, info);
		if (sig)
			break;
		// Looked at only after take_signal found nothing, so a wanted signal is returned rather
		// than ending the read. A pending signal outside the set ends the wait.
		if (signal_pending_check(t)) {
			sig = -ERESTARTSYS;
			break;
		}
		// The lock must be dropped to sleep, and a sender needs it to queue a signal.
		spin_unlock_irq(&sh->siglock);
		schedule();
		spin_lock_irq(&sh->siglock);
	}
	spin_unlock_irq(&sh->siglock);
	remove_wait_queue(&sh->signalfd_wqh, &w);
	// Both breaks leave the loop with the state still at TASK_INTERRUPTIBLE.
	store_once(t->run_state, u32(TASK_RUNNING));
	return sig;
}

ssize_t signalfd_read(kiocb *req, iov_iter *to)
{
	auto *ctx = static_cast<signalfd_ctx *>(req->f->private_data);
	// Only whole records are returned: with 128-byte records a 300-byte buffer takes two, and one
	// below 128 bytes is refused.
	size_t count = iov_iter_count(to) / sizeof(signalfd_record);
	if (!count)
		return -EINVAL;
	bool nonblock = (req->f->flags & FILE_O_NONBLOCK) || (req->flags & IOCB_NOWAIT);
	ssize_t total = 0;
	int err = 0;
	for (; count; --count) {
		signal_info info;
		int sig = dequeue_one(ctx, &info, nonblock);
		if (sig <= 0) {
			err = sig;
			break;
		}
		signalfd_record r;
		signalfd_fill_record(&r, &info);
		/* A fault here loses the signal taken. */
		if (_copy_to_iter(&r, sizeof(r), to) != sizeof(r)) {
			err = -EFAULT;
			break;
		}
		total += sizeof(r);
		// Only the first record may be waited for. With room for three and one signal pending, the
		// read returns 128 bytes at once.
		nonblock = true;
	}
	// An error after at least one record is not reported; the bytes already copied are.
	return total ? total : err;
}

u32 signalfd_poll(file *f, poll_registration *reg) NO_THREAD_SAFETY_ANALYSIS
{
	auto *ctx = static_cast<signalfd_ctx *>(f->private_data);
	task_struct *t = get_current();
	// Registered before the queues are checked, so a signal arriving in between still wakes the
	// poller. The queue and the pending sets are those of the polling task, not of the task that
	// made the descriptor.
	poll_wait(f, &t->sighand->signalfd_wqh, reg);
	spin_lock_irq(&t->sighand->siglock);
	signal_set mask;
	effective_mask(ctx, &mask);
	// Only looks at the two queues; the signal stays pending for a later read.
	bool ready = signal_next_pending(&t->pending, &mask) ||
		     signal_next_pending(&t->signal->shared_pending, &mask);
	spin_unlock_irq(&t->sighand->siglock);
	return ready ? POLL_EVENT_IN : 0;
}

int signalfd_release(inode *, file *f)
{
	kfree(f->private_data);
	return 0;
}

const file_ops signalfd_fops = {
    .seek = noop_llseek,
    .read_iterator = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_descriptor_info = signalfd_show_fdinfo,
};

} // namespace

extern "C" {

void signalfd_fill_record(signalfd_record *r, const signal_info *info)
{
	// The whole record goes to user space, so fields that the chosen layout does not set must read
	// as zero.
	memset(r, 0, sizeof(*r));
	r->signo = cpu_to_be32(u32(info->signo));
	r->errno_value = cpu_to_be32(u32(info->errno_value));
	r->code = cpu_to_be32(u32(info->code));
	switch (layout_of(info)) {
	case layout::kill:
		r->pid = cpu_to_be32(u32(info->kill.pid));
		r->uid = cpu_to_be32(info->kill.uid);
		break;
	case layout::timer:
		r->tid = cpu_to_be32(u32(info->timer.tid));
		r->overrun = cpu_to_be32(u32(info->timer.overrun));
		r->int_value = cpu_to_be32(u32(info->timer.value));
		// The one 32-bit value is given in both forms: -1 yields int_value 0xffffffff and
		// ptr_value with all 64 bits set.
		r->ptr_value = widened(info->timer.value);
		break;
	case layout::poll:
		r->band = cpu_to_be32(u32(info->poll.band));
		r->fd = cpu_to_be32(u32(info->poll.fd));
		break;
	case layout::fault:
		r->addr = widened(s32(info->fault.addr));
		break;
	case layout::fault_mce:
		r->addr = widened(s32(info->fault.addr));
		r->addr_lsb = cpu_to_be16(u16(info->words[2]));
		break;
	case layout::child:
		r->pid = cpu_to_be32(u32(info->child.pid));
		r->uid = cpu_to_be32(info->child.uid);
		r->status = cpu_to_be32(u32(info->child.status));
		r->utime = widened(info->child.utime);
		r->stime = widened(info->child.stime);
		break;
	case layout::queued:
		r->pid = cpu_to_be32(u32(info->kill.pid));
		r->uid = cpu_to_be32(info->kill.uid);
		r->int_value = cpu_to_be32(u32(info->kill.value));
		r->ptr_value = widened(info->kill.value);
		break;
	case layout::syscall:
		r->call_addr = widened(s32(info->words[0]));
		r->syscall = cpu_to_be32(info->words[1]);
		r->arch = cpu_to_be32(info->words[2]);
		break;
	}
}

void signalfd_render_mask(seq_file *m, const signal_set *wanted)
{
	// The high word comes first: sig[1] = 0 and sig[0] = 0x200 print as 0000000000000200.
	seq_printf(m, "%08x%08x", wanted->sig[1], wanted->sig[0]);
}

void signalfd_show_fdinfo(seq_file *m, file *f)
{
	auto *ctx = static_cast<signalfd_ctx *>(f->private_data);
	// Turns the stored complement back into the wanted set; the kill and stop signals show as
	// clear because they were removed before storing.
	signal_set wanted = {{~ctx->sigmask.sig[0], ~ctx->sigmask.sig[1]}};
	seq_puts(m, "sigmask:\t");
	signalfd_render_mask(m, &wanted);
	seq_puts(m, "\n");
}

void signalfd_cleanup(sighand *sh)
{
	/* Hang-up with the queue-freed mark (0x4010), so that pollers detach; a waiter left warns.
	 */
	if (waitqueue_active(&sh->signalfd_wqh))
		wait_queue_wake_pollfree(&sh->signalfd_wqh);
}

long signalfd4_call(int fd, const signal_set *user_mask, u32 size, u32 flags)
{
	if (size != sizeof(signal_set))
		return -EINVAL;
	signal_set set;
	if (_copy_from_user(&set, user_mask, sizeof(set)))
		return -EFAULT;
	if (flags & ~SIGNALFD_FLAGS)
		return -EINVAL;
	// Must come before the complement below: a signal deleted here becomes a set bit there, which
	// keeps it from being dequeued.
	signal_set_del(&set, SIGKILL);
	signal_set_del(&set, SIGSTOP);
	signal_set stored = {{~set.sig[0], ~set.sig[1]}};
	if (fd == -1) {
		auto *ctx = static_cast<signalfd_ctx *>(kzalloc(sizeof(signalfd_ctx), GFP_KERNEL));
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = stored;
		// The number is reserved first, so each later failure only has to give it back and free
		// ctx.
		int nfd = get_unused_fd_flags(flags & OPEN_CLOEXEC);
		if (nfd < 0) {
			kfree(ctx);
			return nfd;
		}
		file *f =
		    anon_inode_file_create_mode("[signalfd]", &signalfd_fops, ctx,
						OPEN_RDWR | (flags & FILE_O_NONBLOCK), FM_NOWAIT);
		if (is_error_ptr(f)) {
			put_unused_fd(u32(nfd));
			kfree(ctx);
			return ptr_error(f);
		}
		// Comes last, since other threads can use the descriptor from here on.
		fd_install(u32(nfd), f);
		return nfd;
	}
	file *f = fget(u32(fd));
	if (!f)
		return -EBADF;
	// Only this ops table guarantees that private_data is a signalfd_ctx. From fget on, each way
	// out drops the reference.
	if (f->ops != &signalfd_fops) {
		fput(f);
		return -EINVAL;
	}
	auto *ctx = static_cast<signalfd_ctx *>(f->private_data);
	sighand *sh = get_current()->sighand;
	spin_lock_irq(&sh->siglock);
	ctx->sigmask = stored;
	spin_unlock_irq(&sh->siglock);
	// Sleeping readers build their mask anew on each turn, so waking them applies the new set,
	// which may match a signal already pending.
	wake_up_all(&sh->signalfd_wqh);
	fput(f);
	return fd;
}

long signalfd_call(int fd, const signal_set *user_mask, u32 size)
{
	return signalfd4_call(fd, user_mask, size, 0);
}

} // extern "C"
