/*
 * select and poll: one wait set per call collects the wait queues that the
 * polled files register on their first pass; a keyed wake-up that concerns
 * an entry marks the set triggered and wakes the caller, so that a wake-up
 * between a scan and the sleep is never lost. Timeouts are absolute
 * monotonic end times; the remaining time is written back where the call
 * has a time argument, and an interrupted poll restarts on its first end
 * time.
 */
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/hrtimer.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

#include <asm/thread_info.h>

// Waits until a file in a set of descriptors is ready, a signal arrives or the time is up. Each
// entry point turns its time argument into an absolute end, installs a signal mask if it takes
// one, and runs select_core or poll_scan, which copy the user's data in and out. Both hand a pass
// over their files to scan_until_ready, which owns the wait set and alternates passes with sleeps.
// poll_finish_timeout then settles the mask and the remaining time, while plain poll goes through
// poll_run and its restart record.
extern "C" bool resched_pending(void);

namespace
{

constexpr u32 SELECT_IN = 0xf9;   /* RDNORM, RDBAND, IN, HUP, ERR, NVAL */
constexpr u32 SELECT_OUT = 0x32c; /* WRBAND, WRNORM, OUT, ERR, NVAL */
constexpr u32 SELECT_EX = 0x22;   /* PRI, NVAL */
constexpr u32 POLL_USER_EVENTS = 0x27ff;
// A file without a poll operation counts as always readable and writable.
constexpr u32 DEFAULT_POLL_MASK =
    POLL_EVENT_IN | POLL_EVENT_OUT | POLL_EVENT_RDNORM | POLL_EVENT_WRNORM;
// Tasks with this personality bit do not get the remaining time written back.
constexpr unsigned STICKY_TIMEOUTS = 0x4000000;
constexpr size_t SELECT_STACK_BYTES = 256;
// The first 31 records stay on the stack and the rest go into allocated chunks: 600 records make
// 31 + 511 + 58.
constexpr u32 POLL_STACK_RECORDS = 31;
constexpr u32 POLL_CHUNK_RECORDS = 511;
constexpr int INLINE_ENTRIES = 18;
constexpr s64 MAX_SLACK_NS = 100000000;

struct poll_wait_set;

// One registration on one wait queue. It holds a reference to its file and points back to its set,
// so neither may go before entry_release has run.
struct poll_wait_entry {
	file *f;
	u32 key;
	wait_entry wait;
	waitqueue_head *head;
	poll_wait_set *set;
};

/* An overflow page: its link, its next free entry, and the entries. */
struct poll_entry_page {
	poll_entry_page *next;
	poll_wait_entry *free;
	poll_wait_entry entries[];
};
constexpr size_t PAGE_ENTRIES = (PAGE_SIZE - sizeof(poll_entry_page)) / sizeof(poll_wait_entry);

// Lives on the stack of scan_until_ready. Wakers reach it through its entries, so it must be
// released before that function returns.
struct poll_wait_set {
	poll_registration reg;
	poll_entry_page *pages;
	task_struct *task;
	int triggered;
	int error;
	int inline_used;
	poll_wait_entry inline_entries[INLINE_ENTRIES];
};

int poll_wait_set_wake(wait_entry *w, unsigned mode, int sync, void *key)
{
	poll_wait_entry *e = record_of(w, poll_wait_entry, wait);
	// A wake-up whose key shares no bit with the events asked for is ignored; one without a key
	// always counts.
	if (key && !(u32(reinterpret_cast<uintptr_t>(key)) & e->key))
		return 0;
	// Set before the wake-up, so that poll_sleep either sees the flag or is woken.
	__atomic_store_n(&e->set->triggered, 1, __ATOMIC_SEQ_CST);
	return default_wake_function(w, mode, sync, key);
}

poll_wait_entry *next_entry(poll_wait_set *ws)
{
	if (ws->inline_used < INLINE_ENTRIES)
		return &ws->inline_entries[ws->inline_used++];
	poll_entry_page *pg = ws->pages;
	// New pages go to the front of the list, so only the first page can have free entries.
	if (!pg || pg->free == pg->entries + PAGE_ENTRIES) {
		auto *fresh = static_cast<poll_entry_page *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
		if (!fresh)
			return nullptr;
		fresh->next = pg;
		fresh->free = fresh->entries;
		ws->pages = pg = fresh;
	}
	return pg->free++;
}

void poll_wait_set_add(file *f, waitqueue_head *head, poll_registration *reg)
{
	poll_wait_set *ws = record_of(reg, poll_wait_set, reg);
	poll_wait_entry *e = next_entry(ws);
	if (!e) {
		// This queue could never wake the caller, so scan_until_ready ends with the error instead
		// of sleeping.
		ws->error = -ENOMEM;
		return;
	}
	// The pass drops its own reference after polling; this one keeps the file until the entry has
	// left the queue.
	e->f = get_file(f);
	// The pass must have set reg->key for this file before it calls vfs_poll.
	e->key = reg->key;
	e->head = head;
	e->set = ws;
	e->wait.wait_flags = 0;
	e->wait.waiter = ws->task;
	e->wait.wake_fn = poll_wait_set_wake;
	add_wait_queue(head, &e->wait);
}

void entry_release(poll_wait_entry *e)
{
	// Off the queue first, since dropping the file's last reference could take the queue with it.
	remove_wait_queue(e->head, &e->wait);
	fput(e->f);
}

void poll_wait_set_init(poll_wait_set *ws)
{
	ws->reg.queue = poll_wait_set_add;
	ws->reg.key = ~0u;
	ws->pages = nullptr;
	ws->task = get_current();
	ws->triggered = 0;
	ws->error = 0;
	ws->inline_used = 0;
}

void poll_wait_set_release(poll_wait_set *ws)
{
	for (int i = 0; i < ws->inline_used; i++)
		entry_release(&ws->inline_entries[i]);
	while (poll_entry_page *pg = ws->pages) {
		// free points one past the last entry used, so the loop steps down before each release and
		// does nothing on an unused page.
		for (poll_wait_entry *e = pg->free; e != pg->entries;)
			entry_release(--e);
		ws->pages = pg->next;
		kfree(pg);
	}
}

} // namespace

/* Slack for a sleep until end: a thousandth of the wait (a fifth for niced tasks), at most 100 ms.
 */
extern "C" u64 poll_slack_estimate(ktime_t end)
{
	task_struct *t = get_current();
	if (!t->timer_slack_ns)
		return 0;
	s64 left = end - ktime_get();
	if (left < 0)
		left = 0;
	// With 10 s left the slack is 10 ms, or 50 ms for a niced task; a niced task with 30 s left
	// would get 150 ms and is held to 100 ms.
	s64 divisor = nice_of_prio(t->base_prio) > 0 ? 200 : 1000;
	s64 slack = left / divisor;
	if (slack > MAX_SLACK_NS)
		slack = MAX_SLACK_NS;
	// Applied after the cap, so a task's own larger slack wins.
	if (u64(slack) < t->timer_slack_ns)
		slack = s64(t->timer_slack_ns);
	return u64(slack);
}

namespace
{

/* 0 when the time ran out, -EINTR when woken (or a wake-up came first). */
int poll_sleep(poll_wait_set *ws, ktime_t *end, u64 slack)
{
	// The state is set before triggered is read. In the other order, a wake-up between the two
	// would find the task running and be lost in the sleep that follows.
	store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
	int rc = -EINTR;
	if (!__atomic_load_n(&ws->triggered, __ATOMIC_SEQ_CST))
		rc = schedule_hrtimeout_range_mono(end, slack, HRTIMER_MODE_ABS);
	else
		store_once(get_current()->run_state, u32(TASK_RUNNING));
	// Cleared before the next pass, so a wake-up during that pass sets it again and prevents the
	// sleep.
	__atomic_store_n(&ws->triggered, 0, __ATOMIC_SEQ_CST);
	return rc;
}

bool pending_signal()
{
	return signal_pending_check(get_current());
}

/* Busy polling: the first empty scan's time in units of 1024 ns, and whether to go on. */
struct busy_state {
	bool wanted;
	bool seen;
	u64 start;
};

bool busy_loop_again(busy_state *b)
{
	// Spinning ends for good once the time is used up, but only pauses when no file offered it or
	// another task should run.
	if (!b->wanted || !b->seen || resched_pending())
		return false;
	u64 now = u64(ktime_get()) >> 10;
	// Zero means not started yet, so a clock reading of 0 is stored as 1. The unit is 1024 ns: a
	// busy_poll of 50 spins for about 51 microseconds.
	if (!b->start)
		b->start = now ? now : 1;
	if (now - b->start < u64(load_once(busy_poll)))
		return true;
	b->wanted = false;
	return false;
}

/*
 * One call's end time and sleeping rules: no end (forever), an end of 0
 * (one pass, no registration), or an absolute monotonic end.
 */
struct poll_deadline {
	ktime_t *end;
	bool once() const { return end && *end == 0; }
};

u32 descriptor_table_size()
{
	fd_table *t = get_current()->files;
	return t ? load_once(t->slots)->capacity : 0;
}

struct select_sets {
	u32 *in, *out, *ex, *res_in, *res_out, *res_ex;
};

int fetch_set(u32 *to, const u32 *user, u32 words)
{
	if (!user) {
		// A set that was not passed is scanned as empty.
		memset(to, 0, words * 4);
		return 0;
	}
	if (_copy_from_user(to, user, words * 4))
		return -EFAULT;
	for (u32 i = 0; i < words; i++)
		to[i] = be32_to_cpu(reinterpret_cast<be32 &>(to[i]));
	return 0;
}

int store_set(u32 *user, u32 *from, u32 words)
{
	if (!user)
		return 0;
	// Converts in place, so the set is in user byte order afterwards and no longer fit for bit_of.
	for (u32 i = 0; i < words; i++)
		reinterpret_cast<be32 &>(from[i]) = cpu_to_be32(from[i]);
	return _copy_to_user(user, from, words * 4) ? -EFAULT : 0;
}

bool bit_of(const u32 *set, u32 fd)
{
	return set[fd / 32] & (1u << (fd % 32));
}

/*
 * The passes of one call until something is ready: pass(reg, busy flag,
 * busy seen) polls every file once and returns the count. The first pass
 * registers on the wait queues, later ones do not. A pending signal ends
 * the scan with on_signal when nothing was counted.
 */
template <typename Pass>
int scan_until_ready(poll_deadline dl, int on_signal, Pass pass)
{
	poll_wait_set ws;
	poll_wait_set_init(&ws);
	bool timed_out = false;
	u64 slack = 0;
	// No registration and timed_out already set: the loop ends after its first pass.
	if (dl.once()) {
		ws.reg.queue = nullptr;
		timed_out = true;
	} else if (dl.end) {
		slack = poll_slack_estimate(*dl.end);
	}
	busy_state busy = {load_once(busy_poll) != 0, false, 0};
	int count;
	for (;;) {
		busy.seen = false;
		count = pass(&ws.reg, busy.wanted ? POLL_EVENT_BUSY_LOOP : 0, &busy.seen);
		// The queues stay registered between passes; registering again would add a second entry
		// for each.
		ws.reg.queue = nullptr;
		// Tested after the pass, so when the sleep runs out the files are still polled one last
		// time.
		if (count || timed_out)
			break;
		// Comes after the count, so a file that is ready wins over a failed registration.
		if (ws.error) {
			count = ws.error;
			break;
		}
		if (pending_signal()) {
			count = on_signal;
			break;
		}
		if (busy_loop_again(&busy))
			continue;
		if (!poll_sleep(&ws, dl.end, slack))
			timed_out = true;
	}
	poll_wait_set_release(&ws);
	return count;
}

int select_scan(u32 n, select_sets *s, poll_deadline dl)
{
	u32 max = 0;
	// A set bit without an open file fails the whole call before any waiting. max ends as the
	// highest requested descriptor plus one, which bounds the later passes.
	for (u32 fd = 0; fd < n; fd++) {
		if (!(bit_of(s->in, fd) || bit_of(s->out, fd) || bit_of(s->ex, fd)))
			continue;
		file *f = fget(fd);
		if (!f)
			return -EBADF;
		fput(f);
		max = fd + 1;
	}
	return scan_until_ready(dl, 0, [&](poll_registration *reg, u32 busy_flag, bool *busy_seen) {
		int count = 0;
		for (u32 fd = 0; fd < max; fd++) {
			bool in = bit_of(s->in, fd), out = bit_of(s->out, fd),
			     ex = bit_of(s->ex, fd);
			if (!(in || out || ex))
				continue;
			// A descriptor closed since the check above keeps this value, which lies in all three
			// select masks, so it is reported ready instead of being waited for.
			u32 mask = POLL_EVENT_NVAL;
			if (fd_ref r = fdget(fd)) {
				reg->key = SELECT_EX | busy_flag | (in ? SELECT_IN : 0) |
					   (out ? SELECT_OUT : 0);
				mask = vfs_poll(fd_ref_file(r), reg);
				fd_ref_release(r);
			}
			u32 bit = 1u << (fd % 32);
			if (in && (mask & SELECT_IN)) {
				// Each set counts separately: a descriptor ready for both reading and writing adds
				// 2.
				s->res_in[fd / 32] |= bit;
				count++;
			}
			if (out && (mask & SELECT_OUT)) {
				s->res_out[fd / 32] |= bit;
				count++;
			}
			if (ex && (mask & SELECT_EX)) {
				s->res_ex[fd / 32] |= bit;
				count++;
			}
			// With something ready the call will not sleep, so the remaining files need no
			// registration.
			if (count)
				reg->queue = nullptr;
			if (mask & POLL_EVENT_BUSY_LOOP)
				*busy_seen = true;
		}
		return count;
	});
}

int select_core(int n, u32 *inp, u32 *outp, u32 *exp, poll_deadline dl)
{
	if (n < 0)
		return -EINVAL;
	u32 size = descriptor_table_size();
	// Descriptors beyond the table cannot be open; cutting n also bounds the allocation, and user
	// words past the cut are neither read nor written.
	if (u32(n) > size)
		n = int(size);
	u32 words = (u32(n) + 31) / 32;
	// Three request sets and three result sets in one block. 320 descriptors take 10 words each,
	// 240 bytes, and fit the stack; 321 take 264 bytes and are allocated.
	size_t bytes = 6 * words * sizeof(u32);
	alignas(8) u32 stack[SELECT_STACK_BYTES / sizeof(u32)];
	u32 *bits = stack;
	if (bytes > sizeof(stack)) {
		bits = static_cast<u32 *>(kmalloc(bytes, GFP_KERNEL));
		if (!bits)
			return -ENOMEM;
	}
	select_sets s = {bits,
			 bits + words,
			 bits + 2 * words,
			 bits + 3 * words,
			 bits + 4 * words,
			 bits + 5 * words};
	int ret = fetch_set(s.in, inp, words);
	if (!ret)
		ret = fetch_set(s.out, outp, words);
	if (!ret)
		ret = fetch_set(s.ex, exp, words);
	if (!ret) {
		memset(s.res_in, 0, 3 * words * sizeof(u32));
		ret = select_scan(u32(n), &s, dl);
		// The scan returns 0 both for a signal and for a timeout, so the signal is looked for
		// here.
		if (!ret && pending_signal())
			ret = -ERESTARTNOHAND;
	}
	// A timeout stores the empty results and so clears the user's sets; an error leaves them
	// untouched.
	if (ret >= 0) {
		if (store_set(inp, s.res_in, words) || store_set(outp, s.res_out, words) ||
		    store_set(exp, s.res_ex, words))
			ret = -EFAULT;
	}
	if (bits != stack)
		kfree(bits);
	return ret;
}

/* A user poll record. */
struct poll_record {
	be32 fd;
	be16 events;
	be16 revents;
};
static_assert(sizeof(poll_record) == 8);

struct poll_chunk {
	poll_chunk *next;
	u32 len;
	poll_record *records;
};

u32 poll_one(poll_record *r, poll_registration *reg, u32 busy_flag)
{
	s32 fd = s32(be32_to_cpu(r->fd));
	// A negative descriptor switches its record off: it is never ready and its revents becomes 0.
	if (fd < 0)
		return 0;
	fd_ref ref = fdget(u32(fd));
	if (!ref)
		return POLL_EVENT_NVAL;
	// Errors and hang-ups are reported whether or not they were asked for.
	u32 wanted = (be16_to_cpu(r->events) & POLL_USER_EVENTS) | POLL_EVENT_ERR | POLL_EVENT_HUP;
	reg->key = wanted | busy_flag;
	u32 mask = vfs_poll(fd_ref_file(ref), reg);
	fd_ref_release(ref);
	return mask;
}

int poll_scan_chunks(poll_chunk *head, poll_deadline dl)
{
	return scan_until_ready(
	    dl, -ERESTARTNOHAND, [&](poll_registration *reg, u32 busy_flag, bool *busy_seen) {
		    int count = 0;
		    for (poll_chunk *c = head; c; c = c->next) {
			    for (u32 i = 0; i < c->len; i++) {
				    poll_record *r = &c->records[i];
				    u32 mask = poll_one(r, reg, busy_flag);
				    if (mask & POLL_EVENT_BUSY_LOOP)
					    *busy_seen = true;
				    // A file may return more than was asked for, as DEFAULT_POLL_MASK does, so the
				    // mask is cut here. POLL_EVENT_NVAL alone passes, as it marks a descriptor
				    // that is not open.
				    if (mask != POLL_EVENT_NVAL)
					    mask &= (be16_to_cpu(r->events) & POLL_USER_EVENTS) |
						    POLL_EVENT_ERR | POLL_EVENT_HUP;
				    r->revents = cpu_to_be16(u16(mask));
				    if (mask) {
					    count++;
					    reg->queue = nullptr;
				    }
			    }
		    }
		    return count;
	    });
}

int poll_scan(poll_record *user, u32 count, poll_deadline dl)
{
	if (count > rlimit_current(RLIMIT_NOFILE))
		return -EINVAL;
	poll_record stack_records[POLL_STACK_RECORDS];
	poll_chunk stack = {nullptr, 0, stack_records};
	// The stack chunk heads the list, so the loops below treat all records alike.
	poll_chunk *head = &stack;
	head->len = count < POLL_STACK_RECORDS ? count : POLL_STACK_RECORDS;
	int ret = 0;
	poll_chunk *tail = head;
	u32 left = count - head->len;
	while (left) {
		u32 len = left < POLL_CHUNK_RECORDS ? left : POLL_CHUNK_RECORDS;
		auto *c = static_cast<poll_chunk *>(
		    kmalloc(sizeof(poll_chunk) + len * sizeof(poll_record), GFP_KERNEL));
		// The chunks linked so far stay on the list and are freed at the end.
		if (!c) {
			ret = -ENOMEM;
			break;
		}
		c->next = nullptr;
		c->len = len;
		c->records = reinterpret_cast<poll_record *>(c + 1);
		tail->next = c;
		tail = c;
		left -= len;
	}
	poll_record *at = user;
	for (poll_chunk *c = head; !ret && c; c = c->next) {
		if (_copy_from_user(c->records, at, c->len * sizeof(poll_record)))
			ret = -EFAULT;
		at += c->len;
	}
	if (!ret)
		ret = poll_scan_chunks(head, dl);
	at = user;
	for (poll_chunk *c = head; ret >= 0 && c; c = c->next) {
		// Only revents is written back, also when it is 0 after a timeout; the user's fd and
		// events are left alone.
		for (u32 i = 0; i < c->len; i++)
			if (_copy_to_user(&at[i].revents, &c->records[i].revents, 2)) {
				ret = -EFAULT;
				break;
			}
		at += c->len;
	}
	// Starts at the second chunk, because the first is on the stack.
	for (poll_chunk *c = head->next; c;) {
		poll_chunk *next = c->next;
		kfree(c);
		c = next;
	}
	return ret;
}

} // namespace

/* The temporary signal mask of pselect6, ppoll and the epoll waits; whether one was installed. */
extern "C" int install_sigmask(const void *user_mask, u32 size, bool *installed)
{
	*installed = false;
	if (!user_mask)
		return 0;
	if (size != sizeof(signal_set))
		return -EINVAL;
	be32 words[2];
	if (_copy_from_user(words, user_mask, sizeof(words)))
		return -EFAULT;
	signal_set set = {{be32_to_cpu(words[0]), be32_to_cpu(words[1])}};
	task_struct *me = get_current();
	// Saved before signal_set_blocked replaces it; poll_finish_timeout restores from here.
	me->saved_sigmask = me->blocked;
	signal_set_blocked(&set);
	*installed = true;
	return 0;
}

/* An end time seconds and nanoseconds from now: 0 (poll once) for a zero interval. */
extern "C" int poll_timeout_from_relative(ktime_t *end, s64 sec, s64 nsec)
{
	if (sec < 0 || nsec < 0 || nsec > 999999999)
		return -EINVAL;
	if (!sec && !nsec) {
		*end = 0;
		return 0;
	}
	ktime_t now = ktime_get();
	// An interval that would pass KTIME_MAX is held there instead of wrapping into the past.
	if (sec >= (KTIME_MAX - now) / NSEC_PER_SEC) {
		*end = KTIME_MAX;
		return 0;
	}
	*end = ktime_add_safe(now, sec * NSEC_PER_SEC + nsec);
	return 0;
}

namespace
{

enum time_form { TIME_SELECT, TIME_32, TIME_64 };

/* The user time of a call: -EFAULT, -EINVAL, or the end time. */
int fetch_timeout(const void *user, time_form form, ktime_t *end)
{
	s64 sec, sub;
	if (form == TIME_64) {
		/* Only the low word of the nanoseconds counts: a 32-bit caller leaves the
		 * high one as padding. */
		timespec64 t;
		if (timespec64_get_user(&t, user))
			return -EFAULT;
		sec = t.tv_sec;
		sub = t.tv_nsec;
	} else {
		be32 v[2];
		if (_copy_from_user(v, user, sizeof(v)))
			return -EFAULT;
		sec = s32(be32_to_cpu(v[0]));
		sub = s32(be32_to_cpu(v[1]));
	}
	if (form == TIME_SELECT) {
		// select accepts more than a million microseconds and carries them over: 1 s and 2500000
		// become 3 s and 500000000 ns. The other forms refuse a nanosecond part above 999999999.
		if (sec < 0 || sub < 0)
			return -EINVAL;
		sec += sub / 1000000;
		sub = (sub % 1000000) * 1000;
	}
	return poll_timeout_from_relative(end, sec, sub);
}

long poll_finish_timeout(ktime_t *end, void *user_time, time_form form, long ret, bool masked)
{
	task_struct *me = get_current();
	/* Only a pending signal may interrupt the call. */
	WARN_ON_ONCE(ret == -ERESTARTNOHAND && !pending_signal());
	if (masked) {
		// If the call was interrupted, the temporary mask must stay until the signal has been
		// handled, so the restore is left to the flag. Otherwise the old mask returns at once.
		if (ret == -ERESTARTNOHAND)
			task_thread_info(me)->local_flags |= TLF_RESTORE_SIGMASK;
		else
			signal_set_blocked(&me->saved_sigmask);
	}
	if (!user_time || !end || *end == 0)
		return ret;
	bool written = false;
	if (!(me->personality & STICKY_TIMEOUTS)) {
		ktime_t left = *end - ktime_get();
		// The end may have passed already, and user space must not see a negative time.
		if (left < 0)
			left = 0;
		timespec64 ts = ktime_to_timespec64(left);
		if (form == TIME_64) {
			be64 v[2] = {cpu_to_be64(u64(ts.tv_sec)), cpu_to_be64(u64(ts.tv_nsec))};
			written = !_copy_to_user(user_time, v, sizeof(v));
		} else {
			long sub = form == TIME_SELECT ? ts.tv_nsec / 1000 : ts.tv_nsec;
			be32 v[2] = {cpu_to_be32(u32(ts.tv_sec)), cpu_to_be32(u32(sub))};
			written = !_copy_to_user(user_time, v, sizeof(v));
		}
	}
	// A restart reads the user's time again. Unless the remaining time was stored there, it would
	// wait the whole interval anew, so the call ends with -EINTR.
	if (!written && ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

long select_with(int n, u32 *inp, u32 *outp, u32 *exp, void *user_time, time_form form,
		 const void *mask, u32 mask_size)
{
	ktime_t end = 0;
	poll_deadline dl = {nullptr};
	if (user_time) {
		// Must come before the mask is installed: a return on error after that would leave the
		// temporary mask in place.
		TRY(fetch_timeout(user_time, form, &end));
		dl.end = &end;
	}
	bool masked;
	TRY(install_sigmask(mask, mask_size, &masked));
	long ret = select_core(n, inp, outp, exp, dl);
	return poll_finish_timeout(dl.end, user_time, form, ret, masked);
}

long pselect_with(int n, u32 *inp, u32 *outp, u32 *exp, void *tsp, void *sig, time_form form)
{
	const void *mask = nullptr;
	u32 size = 0;
	// sig points to a pair of 32-bit words, the address of the mask and its size.
	if (sig) {
		be32 v[2];
		if (_copy_from_user(v, sig, sizeof(v)))
			return -EFAULT;
		mask = reinterpret_cast<const void *>(uintptr_t(be32_to_cpu(v[0])));
		size = be32_to_cpu(v[1]);
	}
	return select_with(n, inp, outp, exp, tsp, form, mask, size);
}

long ppoll_with(void *records, u32 count, void *tsp, const void *sigmask, u32 size, time_form form)
{
	ktime_t end = 0;
	poll_deadline dl = {nullptr};
	if (tsp) {
		TRY(fetch_timeout(tsp, form, &end));
		dl.end = &end;
	}
	bool masked;
	TRY(install_sigmask(sigmask, size, &masked));
	long ret = poll_scan(static_cast<poll_record *>(records), count, dl);
	return poll_finish_timeout(dl.end, tsp, form, ret, masked);
}

long poll_restart(restart_record *r);

/* Runs poll's core; an interrupted call stores itself for the restart on the same end time. */
long poll_run(void *records, u32 count, bool has_end, ktime_t end)
{
	poll_deadline dl = {has_end ? &end : nullptr};
	long ret = poll_scan(static_cast<poll_record *>(records), count, dl);
	if (ret == -ERESTARTNOHAND) {
		// Holds all that poll_restart needs. The end is absolute, so time already waited is not
		// granted again.
		restart_record *r = &get_current()->restart;
		r->poll.records = records;
		r->poll.count = count;
		r->poll.has_end = has_end;
		r->poll.end = end;
		r->fn = poll_restart;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

long poll_restart(restart_record *r)
{
	// Reset first; poll_run stores poll_restart again if another signal interrupts it.
	r->fn = restart_none;
	return poll_run(r->poll.records, r->poll.count, r->poll.has_end, r->poll.end);
}

} // namespace

extern "C" {

constinit unsigned busy_poll = 0;

u32 vfs_poll(file *f, poll_registration *reg)
{
	if (!f->ops || !f->ops->poll)
		return DEFAULT_POLL_MASK;
	return f->ops->poll(f, reg);
}

long old_select_call(const void *args)
{
	// The old call passes one pointer to its five arguments, each a 32-bit big-endian word.
	be32 a[5];
	if (_copy_from_user(a, args, sizeof(a)))
		return -EFAULT;
	auto ptr = [&](int i) { return reinterpret_cast<u32 *>(uintptr_t(be32_to_cpu(a[i]))); };
	return select_call(int(be32_to_cpu(a[0])), ptr(1), ptr(2), ptr(3), ptr(4));
}

long select_call(int n, u32 *inp, u32 *outp, u32 *exp, void *tvp)
{
	return select_with(n, inp, outp, exp, tvp, TIME_SELECT, nullptr, 0);
}

long pselect6_time32_call(int n, u32 *inp, u32 *outp, u32 *exp, void *tsp, void *sig)
{
	return pselect_with(n, inp, outp, exp, tsp, sig, TIME_32);
}

long pselect6_call(int n, u32 *inp, u32 *outp, u32 *exp, void *tsp, void *sig)
{
	return pselect_with(n, inp, outp, exp, tsp, sig, TIME_64);
}

long poll_call(void *records, u32 count, int timeout_ms)
{
	ktime_t end = 0;
	// A negative timeout waits without end and 0 polls once. 2500 becomes 2 s and 500000000 ns.
	bool has_end = timeout_ms >= 0;
	if (has_end)
		TRY(poll_timeout_from_relative(&end, timeout_ms / 1000,
					       s64(timeout_ms % 1000) * 1000000));
	return poll_run(records, count, has_end, end);
}

long ppoll_time32_call(void *records, u32 count, void *tsp, const void *sigmask, u32 sigsetsize)
{
	return ppoll_with(records, count, tsp, sigmask, sigsetsize, TIME_32);
}

long ppoll_call(void *records, u32 count, void *tsp, const void *sigmask, u32 sigsetsize)
{
	return ppoll_with(records, count, tsp, sigmask, sigsetsize, TIME_64);
}

} // extern "C"
