/*
 * Secure computing filters (norva/seccomp.h): the modes, attaching a
 * filter (with thread synchronisation and the allow cache), evaluating
 * the chain before a call and acting on the lowest action, fork sharing
 * and exit release, and the settings under kernel/seccomp. The chain is
 * read without locks: filters are immutable once attached and a chain
 * only grows at its head.
 */
#include <norva/anon_inodes.h>
#include <norva/bpf.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/completion.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/fs.h>
#include <norva/file.h>
#include <norva/filter.h>
#include <norva/init.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/pid.h>
#include <norva/ptrace.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/seccomp.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/task_exit.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>

#if defined(__powerpc__)
// These constants repeat structure offsets by hand. The build stops if a field moves without its
// constant.
static_assert(__builtin_offsetof(task_head, seccomp.mode) == TASK_SECCOMP_MODE);
static_assert(__builtin_offsetof(task_head, seccomp.filter) == TASK_SECCOMP_FILTER);
#endif
// Ties the separate constant for the cache offset to the real layout.
static_assert(__builtin_offsetof(seccomp_filter_prog, cache) == SECCOMP_FILTER_CACHE);

extern const file_ops seccomp_listener_fops;

/* A call suspended for the supervisor; on the suspended thread's stack. */
struct seccomp_pending_call {
	task_struct *task;
	// Handed out from the listener's next_id. The supervisor names a call only by this number, and
	// each use looks it up again, because the thread may have left in the meantime.
	u64 id;
	// Points at the record on the stack of evaluate(), which stays valid while the thread is
	// suspended.
	const seccomp_call_data *data;
	u32 state; /* 0 waiting to be received, 1 received, 2 replied */
	s32 error;
	s32 value;
	// Bit 0 of the reply lets the call run instead of returning value or error.
	u32 flags;
	// Completed for a reply, for a descriptor to install, for a failed receive and when the
	// listener closes, so the woken thread has to look at state and injections to learn why.
	completion ready;
	list_head link;
	list_head injections;
};

#define SECCOMP_CALL_QUEUED   0
#define SECCOMP_CALL_RECEIVED 1
#define SECCOMP_CALL_REPLIED  2

/* A descriptor the supervisor installs in the suspended thread; on the supervisor's stack. */
struct seccomp_fd_injection {
	// listener_addfd holds the reference until the injection is finished or withdrawn.
	file *source;
	u32 fd;
	u32 fd_flags;
	u32 flags;
	bool set_number;
	int result;
	completion done;
	// An empty link means the suspended thread has already taken the injection; listener_addfd
	// relies on that when its wait is interrupted.
	list_head link;
};

namespace
{

constexpr u32 STRICT_CALLS[] = {3, 4, 1, 172};

// Compares n with the room left instead of adding, so a huge n cannot wrap round. At TASK_SIZE -
// 4, a length of 4 passes and 5 fails.
bool user_ok(unsigned long addr, unsigned long n)
{
	return addr < TASK_SIZE && n <= TASK_SIZE - addr;
}

int copy_in(void *to, unsigned long from, unsigned long n)
{
	if (!user_ok(from, n) || _copy_from_user(to, reinterpret_cast<const void *>(from), n))
		return -EFAULT;
	return 0;
}

int copy_out(unsigned long to, const void *from, unsigned long n)
{
	if (!user_ok(to, n) || _copy_to_user(reinterpret_cast<void *>(to), from, n))
		return -EFAULT;
	return 0;
}

// Budget 0 wakes all pollers and receivers of the filter, with the event bits as the key.
void wake_poll(seccomp_filter_prog *f, u32 bits)
{
	__wake_up(&f->wqh, TASK_NORMAL, 0, poll_key(bits));
}

/* Threads that can still run f and its elders: at 0, a listener learns no caller is left. */
void filter_unuse(seccomp_filter_prog *f)
{
	// A filter holds one use of its elder, so the walk goes on only when a count reaches 0. It
	// reads f, so it has to run before the matching filter_drop.
	while (f && refcount_dec_and_test(&f->users)) {
		wake_poll(f, POLL_EVENT_HUP);
		f = f->prev;
	}
}

// Releases one reference. A newer filter owns one on its elder, so freeing it passes the drop
// along; prev is read before the free, and the loop keeps stack use constant for long chains.
void filter_drop(seccomp_filter_prog *f)
{
	while (f && refcount_dec_and_test(&f->refs)) {
		seccomp_filter_prog *prev = f->prev;
		bpf_prog_destroy(f->prog);
		kfree(f);
		f = prev;
	}
}

// Starts from the elder's bits, or all ones for the first filter, and only clears bits. A set bit
// therefore means that the whole chain allows that number whatever the arguments are.
void cache_compute(seccomp_filter_prog *f)
{
	for (u32 w = 0; w < SECCOMP_CACHE_WORDS; w++)
		f->cache[w] = f->prev ? f->prev->cache[w] : ~0u;
	// Drops bits past the last cached number: a remainder of 5 leaves mask 0x1f. This form needs
	// SECCOMP_CACHE_CALLS not to be a multiple of 32, where the mask would be 0.
	f->cache[SECCOMP_CACHE_WORDS - 1] &= (1u << (SECCOMP_CACHE_CALLS % 32)) - 1;
	const bpf_classic_prog *c = f->prog->orig;
	for (u32 nr = 0; nr < SECCOMP_CACHE_CALLS; nr++) {
		u32 bit = 1u << (nr % 32);
		if ((f->cache[nr / 32] & bit) && !seccomp_cache_allows(c->insns, c->len, nr))
			f->cache[nr / 32] &= ~bit;
	}
}

bool cache_hit(const seccomp_filter_prog *f, int nr)
{
	// Number -1, used for entries that are not system calls, and numbers past the table miss the
	// cache and go through the filters.
	return nr >= 0 && nr < SECCOMP_CACHE_CALLS && (f->cache[nr / 32] & (1u << (nr % 32)));
}

/* Whether every filter of b's chain down from a is part of b's chain (a an ancestor part). */
bool chain_contains(seccomp_filter_prog *chain, seccomp_filter_prog *part)
{
	// A thread without filters has nothing to lose, so an empty part counts as contained.
	if (!part)
		return true;
	for (seccomp_filter_prog *p = chain; p; p = p->prev)
		if (p == part)
			return true;
	return false;
}

bool is_syscall_trap(const saved_regs *regs)
{
	// The low four bits are ignored, so 0xc01 matches as well as 0xc00.
	return (regs->trap & 0xfffffff0) == 0xc00;
}

int call_number(const saved_regs *regs)
{
	return is_syscall_trap(regs) ? int(regs->gpr[0]) : -1;
}

void call_data_fill(seccomp_call_data *sd, const saved_regs *regs, int nr)
{
	sd->nr = nr;
	sd->arch = SECCOMP_ARCH_POWERPC;
	sd->instruction_pointer = u32(regs->nip);
	// The first argument comes from the saved entry copy, because gpr3 also carries the return
	// value and may have been overwritten. The others are gpr4 to gpr8, widened from 32 bits
	// without sign.
	sd->args[0] = u32(regs->entry_gpr3);
	for (unsigned n = 1; n < 6; n++)
		sd->args[n] = u32(regs->gpr[3 + n]);
}

/* The value a call skipped after a tracer's stop returns. */
long traced_result(const saved_regs *regs)
{
	// PowerPC system calls report failure through the SO bit with a positive error number in r3,
	// so r3 = 38 with SO set becomes -38.
	return regs->ccr & CR0_SO ? -long(regs->gpr[3]) : long(regs->gpr[3]);
}

// Declared early because act() and evaluate() lead back to each other. The recheck flag ends the
// cycle after one extra round.
[[gnu::noinline]] bool evaluate_again(saved_regs *regs, int nr, long *result);

/* The action of a result other than allow or log, taken: true runs the call. */
[[gnu::noinline]] bool act(saved_regs *regs, int nr, bool recheck, long *result, u32 ret,
			   seccomp_filter_prog *match, const seccomp_call_data *sd)
{
	task_struct *me = get_current();
	u32 action = ret & SECCOMP_RET_ACTION_FULL;
	u32 data = ret & SECCOMP_RET_DATA;
	switch (action) {
	case SECCOMP_RET_ERRNO:
		// Clamped so the negated value stays inside the range that counts as an error.
		if (data > MAX_ERRNO)
			data = MAX_ERRNO;
		*result = -long(data);
		return false;
	case SECCOMP_RET_TRAP:
		// Puts the first argument back, so the signal sees the registers as they were when the
		// call was made.
		regs->gpr[3] = regs->entry_gpr3;
		signal_force_seccomp(nr, int(data), false);
		*result = long(regs->entry_gpr3);
		return false;
	case SECCOMP_RET_USER_NOTIF:
		// match is the filter whose result won, so the request goes to that filter's listener.
		return seccomp_user_notify(nr, match, sd, result);
	case SECCOMP_RET_TRACE: {
		if (recheck)
			return true;
		// Without a tracer that asked for this event nobody could decide, so the call fails.
		if (!(me->ptrace & (PTRACE_OPT_SECCOMP << PTRACE_WORD_OPTION_SHIFT))) {
			*result = -ENOSYS;
			return false;
		}
		(void)ptrace_event(PTRACE_EVENT_SECCOMP, data);
		*result = traced_result(regs);
		// The result was read after the stop, since the tracer may have set it. A pending fatal
		// signal skips the call.
		if (signal_fatal_pending(me))
			return false;
		// Read again because the tracer may have changed the number; a negative one skips the call
		// and returns the value the tracer left in the registers.
		int now = call_number(regs);
		if (now < 0)
			return false;
		// The possibly changed call goes through the chain again, so a new number or new arguments
		// are still filtered.
		return evaluate_again(regs, now, result);
	}
	case SECCOMP_RET_LOG:
	case SECCOMP_RET_ALLOW:
		return true;
	default: /* kill_thread, kill_process and any unknown action */
		// Marked dead before anything else, so another call from this thread ends in the kill
		// branch of seccomp_check. Kill-thread ends just this thread while others live; for the
		// last one it takes the forced signal like kill-process.
		me->seccomp.mode = SECCOMP_MODE_DEAD;
		if (action == SECCOMP_RET_KILL_THREAD && atomic_read(&me->signal->live) > 1)
			exit_current_task(SIGSYS);
		regs->gpr[3] = regs->entry_gpr3;
		signal_force_seccomp(nr, int(data), true);
		*result = long(regs->entry_gpr3);
		return false;
	}
}

/* Runs the chain on the call's data; allow and log run the call at once. */
[[gnu::always_inline]] inline bool evaluate(saved_regs *regs, int nr, bool recheck, long *result)
{
	// Pairs with the release store in attach(): a reader that sees the new head also sees its
	// program, prev link and cache filled in.
	seccomp_filter_prog *f = __atomic_load_n(&get_current()->seccomp.filter, __ATOMIC_ACQUIRE);
	if (f && cache_hit(f, nr))
		return true;
	seccomp_call_data sd;
	call_data_fill(&sd, regs, nr);
	// The default is to kill, so a thread in filter mode without a filter does not get its call
	// through.
	u32 ret = SECCOMP_RET_KILL_PROCESS;
	seccomp_filter_prog *match = nullptr;
	if (WARN_ONCE(!f, "seccomp: a filtered thread without a filter\n")) {
		ret = SECCOMP_RET_KILL_PROCESS;
	} else {
		/* The newest filter first; an older one wins only with a lower action. */
		ret = bpf_prog_run(f->prog, &sd);
		match = f;
		for (seccomp_filter_prog *p = f->prev; p; p = p->prev) {
			u32 cur = bpf_prog_run(p->prog, &sd);
			// The compare is signed, so an action with the top bit set ranks lowest and wins over
			// the others. On a tie the newer filter keeps both its data and its role as match.
			if (s32(cur & SECCOMP_RET_ACTION_FULL) <
			    s32(ret & SECCOMP_RET_ACTION_FULL)) {
				ret = cur;
				match = p;
			}
		}
	}
	u32 action = ret & SECCOMP_RET_ACTION_FULL;
	if (action == SECCOMP_RET_ALLOW || action == SECCOMP_RET_LOG)
		return true;
	return act(regs, nr, recheck, result, ret, match, &sd);
}

/* The chain once more after a tracer's stop; a second trace result runs the call. */
bool evaluate_again(saved_regs *regs, int nr, long *result)
{
	return evaluate(regs, nr, true, result);
}

/* Strict mode: set mode 1 on the caller. */
long strict_enter(unsigned flags, unsigned long uargs) NO_THREAD_SAFETY_ANALYSIS
{
	if (flags || uargs)
		return -EINVAL;
	task_struct *me = get_current();
	unsigned long irq;
	(void)task_sighand_lock(me, &irq);
	long err = 0;
	// Strict mode cannot replace filter or dead mode, which would discard restrictions already in
	// force. Entering strict again is accepted.
	if (me->seccomp.mode == SECCOMP_MODE_FILTER || me->seccomp.mode == SECCOMP_MODE_DEAD)
		err = -EINVAL;
	else
		seccomp_mode_enter(me, SECCOMP_MODE_STRICT, 0);
	task_sighand_unlock(me, irq);
	return err;
}

task_struct *thread_of(list_head *n)
{
	return static_cast<task_struct *>(record_of(n, task_head, thread_node));
}

/* The other live threads may take the new chain: 0, or the first thread that may not. */
task_struct *sync_blocker(task_struct *me) NO_THREAD_SAFETY_ANALYSIS
{
	// Runs under the sighand lock taken by attach(), as does sync_install, so no filter changes
	// between this check and the installation.
	list_head *head = &me->signal->thread_head;
	for (list_head *n = head->next; n != head; n = n->next) {
		task_struct *t = thread_of(n);
		if (t == me || (t->flags & TASK_FLAG_EXITING))
			continue;
		if (t->seccomp.mode == SECCOMP_MODE_DISABLED)
			continue;
		// A filtered thread may follow only if its chain is part of the caller's; replacing a
		// diverged chain would lose its own filters. Strict and dead threads block as well.
		if (t->seccomp.mode == SECCOMP_MODE_FILTER &&
		    chain_contains(me->seccomp.filter, t->seccomp.filter))
			continue;
		return t;
	}
	return nullptr;
}

void sync_install(task_struct *me, u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
	// attach() has already published the new filter on the caller, so this is the new head.
	// Nothing here can fail, because sync_blocker has ruled out the refusals.
	seccomp_filter_prog *f = me->seccomp.filter;
	list_head *head = &me->signal->thread_head;
	for (list_head *n = head->next; n != head; n = n->next) {
		task_struct *t = thread_of(n);
		if (t == me || (t->flags & TASK_FLAG_EXITING))
			continue;
		seccomp_filter_prog *old = t->seccomp.filter;
		// Each thread holds its own reference and use on the head. The old filter is an elder of f
		// or null, so the drops below give back only this thread's share.
		refcount_inc(&f->refs);
		refcount_inc(&f->users);
		t->seccomp.filter = f;
		atomic_set(&t->seccomp.filter_count, atomic_read(&me->seccomp.filter_count));
		filter_unuse(old);
		filter_drop(old);
		// Gives the thread the same bar on gaining privileges as the caller, since it may not have
		// set that itself before receiving the filter.
		if (task_no_new_privileges(me))
			task_set_no_new_privileges(t);
		if (t->seccomp.mode == SECCOMP_MODE_DISABLED)
			seccomp_mode_enter(t, SECCOMP_MODE_FILTER, flags);
	}
}

// Checks the flags, loads the program, builds the listener if asked, then checks and publishes
// under the sighand lock. What can sleep is done before that lock, which is held with interrupts
// off. Returns 0, a listener descriptor, or the pid of a blocking thread as a positive number.
long attach(unsigned flags, unsigned long uargs) NO_THREAD_SAFETY_ANALYSIS
{
	if (flags & ~SECCOMP_ATTACH_MASK)
		return -EINVAL;
	// Both flags can return a positive number, a thread's pid or a descriptor, and the caller
	// could not tell them apart. The ESRCH flag turns the pid into an error.
	if ((flags & SECCOMP_ATTACH_TSYNC) && (flags & SECCOMP_ATTACH_NEW_LISTENER) &&
	    !(flags & SECCOMP_ATTACH_TSYNC_ESRCH))
		return -EINVAL;
	if ((flags & SECCOMP_ATTACH_WAIT_KILLABLE) && !(flags & SECCOMP_ATTACH_NEW_LISTENER))
		return -EINVAL;
	bpf_classic_descriptor desc;
	if (copy_in(&desc, uargs, sizeof(desc)))
		return -EFAULT;
	if (!desc.len || desc.len > BPF_CLASSIC_MAX_INSNS)
		return -EINVAL;
	task_struct *me = get_current();
	// Without the no-new-privileges mark the caller needs CAP_SYS_ADMIN in its user namespace;
	// otherwise a filter could be carried into a program that gains privileges on exec.
	if (!task_no_new_privileges(me) &&
	    !ns_capable_noaudit(current_cred()->user_ns, CAP_SYS_ADMIN))
		return -EACCES;

	auto *f =
	    static_cast<seccomp_filter_prog *>(kzalloc(sizeof(seccomp_filter_prog), GFP_KERNEL));
	if (!f)
		return -ENOMEM;
	mutex_init_generic(&f->notify_lock);
	// The callback both checks the instructions and rewrites some of them to the form the runner
	// uses.
	int err = bpf_classic_prog_from_user(&f->prog, &desc, seccomp_insn_whitelist, true);
	if (err) {
		kfree(f);
		return err;
	}
	// This reference passes to the thread on success and is dropped at undo on failure.
	refcount_set(&f->refs, 1);
	refcount_set(&f->users, 1);
	init_waitqueue_head(&f->wqh);

	int fd = -1;
	file *listener = nullptr;
	if (flags & SECCOMP_ATTACH_NEW_LISTENER) {
		// Only reserves the number. The file is installed after the last possible failure, so user
		// space does not see a listener for a filter that was not attached.
		fd = get_unused_fd_flags(OPEN_CLOEXEC);
		if (fd < 0) {
			filter_drop(f);
			return fd;
		}
		auto *n = static_cast<seccomp_listener_state *>(
		    kzalloc(sizeof(seccomp_listener_state), GFP_KERNEL));
		if (!n) {
			put_unused_fd(u32(fd));
			filter_drop(f);
			return -ENOMEM;
		}
		n->next_id = get_random_u64_batched();
		INIT_LIST_HEAD(&n->calls);
		f->notif = n;
		refcount_inc(&f->refs); /* the file's */
		listener =
		    anon_inode_file_create("seccomp notify", &seccomp_listener_fops, f, OPEN_RDWR);
		if (is_error_ptr(listener)) {
			err = int(ptr_error(listener));
			f->notif = nullptr;
			kfree(n);
			put_unused_fd(u32(fd));
			// Two drops, because no file exists to give back the reference taken for it; the
			// second is the creator's own.
			filter_drop(f);
			filter_drop(f);
			return err;
		}
	}

	bool guard = flags & SECCOMP_ATTACH_TSYNC;
	if (guard && mutex_lock_killable(&me->signal->cred_guard_mutex)) {
		err = -EINVAL;
		guard = false;
		goto undo;
	}
	{
		unsigned long irq;
		(void)task_sighand_lock(me, &irq);
		if (me->seccomp.mode != SECCOMP_MODE_DISABLED &&
		    me->seccomp.mode != SECCOMP_MODE_FILTER)
			err = -EINVAL;
		// A chain may hold one listener at most, so the elders are searched before another is
		// added.
		if (!err && listener)
			for (seccomp_filter_prog *p = me->seccomp.filter; p; p = p->prev)
				if (p->notif)
					err = -EBUSY;
		// Runs before anything is changed, so either all the other threads can take the chain or
		// none is touched.
		if (!err && (flags & SECCOMP_ATTACH_TSYNC)) {
			task_struct *t = sync_blocker(me);
			if (t)
				err = (flags & SECCOMP_ATTACH_TSYNC_ESRCH) ? -ESRCH : int(t->pid);
		}
		if (!err) {
			// Each filter is charged four instructions extra, so many tiny filters reach the limit
			// too. Adding 10 instructions to a chain with one filter of 20 counts 14 + 24 = 38.
			u32 total = f->prog->orig->len + 4;
			for (seccomp_filter_prog *p = me->seccomp.filter; p; p = p->prev)
				total += p->prog->orig->len + 4;
			if (total > SECCOMP_CHAIN_INSNS_MAX)
				err = -ENOMEM;
		}
		if (!err) {
			f->log = !!(flags & SECCOMP_ATTACH_LOG);
			f->wait_killable_recv = !!(flags & SECCOMP_ATTACH_WAIT_KILLABLE);
			// The new filter takes over the thread's reference and use on the old head, so neither
			// count changes. It has to be linked before cache_compute, which reads prev, and both
			// come before the release store.
			f->prev = me->seccomp.filter;
			cache_compute(f);
			__atomic_store_n(&me->seccomp.filter, f, __ATOMIC_RELEASE);
			atomic_inc(&me->seccomp.filter_count);
			if (flags & SECCOMP_ATTACH_TSYNC)
				sync_install(me, flags);
			// Entered only after the filter is visible, since evaluate() kills a thread that is in
			// filter mode without one.
			seccomp_mode_enter(me, SECCOMP_MODE_FILTER, flags);
		}
		task_sighand_unlock(me, irq);
	}
	if (guard)
		mutex_unlock(&me->signal->cred_guard_mutex);
	if (err)
		goto undo;
	if (listener) {
		fd_install(u32(fd), listener);
		return fd;
	}
	return 0;
undo:
	if (listener) {
		/* Its release frees the listener state and drops the file's reference. */
		fput(listener);
		put_unused_fd(u32(fd));
	}
	// prev is still null on each path to here, so this frees the new filter at most and leaves the
	// thread's existing chain alone.
	filter_drop(f);
	return err;
}

long action_available(unsigned flags, unsigned long uargs)
{
	if (flags)
		return -EINVAL;
	u32 action;
	if (copy_in(&action, uargs, sizeof(action)))
		return -EFAULT;
	// The whole word is compared, so an action with data bits added counts as unavailable.
	switch (action) {
	case SECCOMP_RET_KILL_PROCESS:
	case SECCOMP_RET_KILL_THREAD:
	case SECCOMP_RET_TRAP:
	case SECCOMP_RET_ERRNO:
	case SECCOMP_RET_USER_NOTIF:
	case SECCOMP_RET_TRACE:
	case SECCOMP_RET_LOG:
	case SECCOMP_RET_ALLOW:
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}

long notification_sizes(unsigned flags, unsigned long uargs)
{
	if (flags)
		return -EINVAL;
	// The first two sizes match notif_record and notif_response, whose assertions stand further
	// down; change them together.
	const u16 sizes[3] = {80, 24, sizeof(seccomp_call_data)};
	return copy_out(uargs, sizes, sizeof(sizes));
}

/* ---- settings ---- */

struct action_name {
	const char *name;
	u32 bit;
};
// The order here is the order in which names_of writes the names.
constexpr action_name ACTION_NAMES[] = {
    {"kill_process", 0x01}, {"kill_thread", 0x02}, {"trap", 0x04}, {"errno", 0x08},
    {"user_notif", 0x80},   {"trace", 0x10},       {"log", 0x20},  {"allow", 0x40},
};
constexpr u32 ACTION_ALLOW_BIT = 0x40;

// All the bits of ACTION_NAMES except allow: 0xff without 0x40.
u32 actions_logged = 0xbf;
char actions_avail[] = "kill_process kill_thread trap errno user_notif trace log allow";

int names_of(u32 set, char *out, size_t room)
{
	size_t at = 0;
	out[0] = 0;
	for (const action_name &a : ACTION_NAMES) {
		if (!(set & a.bit))
			continue;
		size_t n = strlen(a.name);
		// Counts the separating space, the name and its terminator. Set 0x0c gives "trap errno",
		// which needs 11 bytes.
		if (at + (at ? 1 : 0) + n + 1 > room)
			return -EINVAL;
		if (at)
			out[at++] = ' ';
		memcpy(out + at, a.name, n + 1);
		at += n;
	}
	return 0;
}

// Cuts the text into words in place and overwrites the separators. An empty text gives set 0. The
// result is stored only after all words have parsed, so an error leaves *set alone.
int names_parse(char *text, u32 *set)
{
	u32 out = 0;
	char *p = text;
	for (;;) {
		char *word = p;
		while (*p && *p != ' ' && *p != '\n')
			p++;
		// Has to be worked out before the separator is overwritten just below.
		bool last = !*p || *p == '\n';
		*p = 0;
		if (!*word)
			break;
		u32 bit = 0;
		for (const action_name &a : ACTION_NAMES)
			if (!strcmp(word, a.name))
				bit = a.bit;
		// Allow is in the table so it can be printed, but a write that names it is refused like an
		// unknown name.
		if (!bit || bit == ACTION_ALLOW_BIT)
			return -EINVAL;
		out |= bit;
		if (last)
			break;
		p++;
	}
	*set = out;
	return 0;
}

int actions_logged_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	char text[64];
	// A copy of the entry pointing at the local text lets proc_dostring do the transfer, while the
	// table entry itself stays constant.
	sysctl_table_entry tmp = *e;
	tmp.data = text;
	tmp.maxlen = sizeof(text);
	if (write) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		text[0] = 0;
		int err = proc_dostring(&tmp, write, buf, lenp, ppos);
		if (err)
			return err;
		u32 set;
		err = names_parse(text, &set);
		if (err)
			return err;
		// Replaced in one store after the whole text has parsed, so a bad write keeps the old set.
		actions_logged = set;
		return 0;
	}
	int err = names_of(actions_logged, text, sizeof(text));
	if (err)
		return err;
	return proc_dostring(&tmp, write, buf, lenp, ppos);
}

int seccomp_sysctl_init(void)
{
	(void)sysctl_register_init_table("kernel/seccomp", seccomp_sysctl_table,
					 "seccomp_sysctl_table", 2);
	return 0;
}

} // namespace

extern "C" {

const sysctl_table_entry seccomp_sysctl_table[2] = {
    {"actions_avail", actions_avail, sizeof(actions_avail), 0444, proc_dostring, nullptr, nullptr,
     nullptr},
    {"actions_logged", &actions_logged, 64, 0644, actions_logged_handler, nullptr, nullptr,
     nullptr},
};

// Accepts only the listed opcodes and changes some in place, so the array must be the kernel's own
// copy. Any other opcode rejects the program.
int seccomp_insn_whitelist(bpf_classic_insn *insns, u32 len)
{
	for (u32 pc = 0; pc < len; pc++) {
		bpf_classic_insn &in = insns[pc];
		switch (in.code) {
		case 0x20:
			// Loads must be aligned words inside the call data, which is 64 bytes: offset 60 is
			// the last accepted, while 62 and 64 are refused.
			if ((in.k & 3) || in.k >= sizeof(seccomp_call_data))
				return -EINVAL;
			in.code = BPF_CLASSIC_LD_CTX_W;
			break;
		case 0x80:
		case 0x81:
			// The data length is a constant, so both length loads become immediate loads of that
			// size.
			in.code = in.code == 0x80 ? 0x00 : 0x01;
			in.k = sizeof(seccomp_call_data);
			break;
		case 0x06:
		case 0x16:
		case 0x04:
		case 0x0c:
		case 0x14:
		case 0x1c:
		case 0x24:
		case 0x2c:
		case 0x34:
		case 0x3c:
		case 0x44:
		case 0x4c:
		case 0x54:
		case 0x5c:
		case 0x64:
		case 0x6c:
		case 0x74:
		case 0x7c:
		case 0xa4:
		case 0xac:
		case 0x84:
		case 0x00:
		case 0x01:
		case 0x07:
		case 0x87:
		case 0x60:
		case 0x61:
		case 0x02:
		case 0x03:
		case 0x05:
		case 0x15:
		case 0x1d:
		case 0x25:
		case 0x2d:
		case 0x35:
		case 0x3d:
		case 0x45:
		case 0x4d:
			break;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

// Runs the program with only the call number and architecture known, and returns true if it surely
// ends in allow. False means undecided or not allowed; it only costs a normal run of the filters,
// so whatever is not modelled here may return false.
bool seccomp_cache_allows(const bpf_classic_insn *insns, u32 len, u32 nr)
{
	u32 a = 0;
	for (u32 pc = 0; pc < len;) {
		const bpf_classic_insn &in = insns[pc];
		switch (in.code) {
		case BPF_CLASSIC_LD_CTX_W:
			// Offset 0 is the number and 4 the architecture. The other fields vary from call to
			// call, so a program that reads them has no fixed answer.
			if (in.k == 0)
				a = nr;
			else if (in.k == 4)
				a = SECCOMP_ARCH_POWERPC;
			else
				return false;
			pc++;
			break;
		case 0x54:
			a &= in.k;
			pc++;
			break;
		case 0x05:
			pc += 1 + in.k;
			break;
		case 0x15:
		case 0x25:
		case 0x35:
		case 0x45: {
			bool taken = in.code == 0x15   ? a == in.k
				     : in.code == 0x25 ? a > in.k
				     : in.code == 0x35 ? a >= in.k
						       : (a & in.k) != 0;
			// Offsets count from the next instruction: at pc 3 a taken jump with jt 2 goes to 6,
			// and an offset of 0 falls through.
			pc += 1 + (taken ? in.jt : in.jf);
			break;
		}
		case 0x06:
			return in.k == SECCOMP_RET_ALLOW;
		default:
			return false;
		}
	}
	return false;
}

void seccomp_mode_enter(task_struct *t, u32 mode, u32 flags)
{
	/* Flag 0x04 would skip the speculation mitigation, which this processor needs none of. */
	(void)flags;
	// The mode is set before the work bit, because seccomp_check stops with BUG() on a thread
	// whose mode is still disabled.
	t->seccomp.mode = mode;
	task_thread_info(t)->syscall_work |= SYSCALL_WORK_SECCOMP;
}

// True lets the call run. On false the caller returns *result instead. Violating strict mode does
// not return at all.
bool seccomp_check(saved_regs *regs, long *result)
{
	task_struct *me = get_current();
	int nr = call_number(regs);
	switch (me->seccomp.mode) {
	case SECCOMP_MODE_FILTER:
		return evaluate(regs, nr, false, result);
	case SECCOMP_MODE_STRICT:
		for (u32 ok : STRICT_CALLS)
			if (u32(nr) == ok)
				return true;
		me->seccomp.mode = SECCOMP_MODE_DEAD;
		exit_current_task(SIGKILL);
	case SECCOMP_MODE_DEAD:
		WARN(1, "seccomp: a thread being killed made another system call\n");
		exit_current_task(SIGKILL);
	default:
		BUG();
	}
}

long seccomp_config(unsigned op, unsigned flags, unsigned long uargs)
{
	switch (op) {
	case 0:
		return strict_enter(flags, uargs);
	case 1:
		return attach(flags, uargs);
	case 2:
		return action_available(flags, uargs);
	case 3:
		return notification_sizes(flags, uargs);
	default:
		return -EINVAL;
	}
}

long seccomp_control_set(unsigned long mode, unsigned long filter)
{
	if (mode == SECCOMP_MODE_STRICT)
		return strict_enter(0, filter);
	if (mode == SECCOMP_MODE_FILTER)
		return attach(0, filter);
	return -EINVAL;
}

long seccomp_mode_get(void)
{
	return long(get_current()->seccomp.mode);
}

void seccomp_filter_fork_share(task_struct *t)
{
	/* The copy's work word starts empty: a confined creator's child is confined too. */
	if (t->seccomp.mode != SECCOMP_MODE_DISABLED)
		task_thread_info(t)->syscall_work |= SYSCALL_WORK_SECCOMP;
	// The child already has the parent's filter pointer but no counts of its own. Both are needed,
	// as seccomp_chain_detach gives both back.
	seccomp_filter_prog *f = t->seccomp.filter;
	if (!f)
		return;
	refcount_inc(&f->refs);
	refcount_inc(&f->users);
}

void seccomp_chain_detach(task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	// Only for exiting threads: sync_install skips those, so no new filter can arrive after the
	// pointer is cleared.
	if (WARN_ON_ONCE(!(t->flags & TASK_FLAG_EXITING)))
		return;
	unsigned long irq;
	(void)task_sighand_lock(t, &irq);
	seccomp_filter_prog *f = t->seccomp.filter;
	t->seccomp.filter = nullptr;
	task_sighand_unlock(t, irq);
	// The use goes first, because filter_drop may free the filter.
	filter_unuse(f);
	filter_drop(f);
}

/* ---- user notification ---- */

static seccomp_pending_call *call_find(seccomp_filter_prog *f, u64 id)
{
	// The caller holds notify_lock and f->notif must not be null. A null result means the thread
	// has already left its wait.
	seccomp_pending_call *c;
	list_for_each_entry(c, &f->notif->calls, link) if (c->id == id) return c;
	return nullptr;
}

/* In the suspended thread: installs the first queued descriptor. */
static void injection_handle(seccomp_pending_call *n, seccomp_fd_injection *inj)
{
	// Unlinked first, so a supervisor whose wait is interrupted can see that the injection was
	// taken and its result counts.
	list_del_init(&inj->link);
	int r;
	if (inj->set_number) {
		r = fd_replace(inj->fd, inj->source, inj->fd_flags);
		if (!r)
			r = int(inj->fd);
	} else {
		r = fd_receive(inj->source, nullptr, inj->fd_flags);
	}
	inj->result = r;
	// Flag 2 makes the new descriptor number the call's return value. If the installation failed,
	// the call goes back to received, so the supervisor can still answer it.
	if (inj->flags & 2) {
		if (r < 0) {
			n->state = SECCOMP_CALL_RECEIVED;
		} else {
			n->flags = 0;
			n->error = 0;
			n->value = r;
		}
	}
	// The last access to inj: the record lives on the supervisor's stack and may be gone once this
	// completes.
	complete(&inj->done);
}

bool seccomp_user_notify(int nr, seccomp_filter_prog *match, const seccomp_call_data *sd,
			 long *result) NO_THREAD_SAFETY_ANALYSIS
{
	(void)nr;
	seccomp_pending_call n = {};
	s32 err = 0, val = 0;
	u32 fl = 0;
	mutex_lock(&match->notify_lock);
	// The listener has been closed, so nobody could answer.
	if (!match->notif) {
		mutex_unlock(&match->notify_lock);
		*result = -ENOSYS;
		return false;
	}
	n.task = get_current();
	n.state = SECCOMP_CALL_QUEUED;
	n.data = sd;
	n.id = match->notif->next_id++;
	completion_init(&n.ready);
	INIT_LIST_HEAD(&n.injections);
	list_add_tail(&n.link, &match->notif->calls);
	atomic_inc(&match->notif->requests);
	wake_poll(match, POLL_READABLE);
	for (;;) {
		// Worked out again on each turn. Once the supervisor has received the call, only a fatal
		// signal may end the wait if the filter asked for that.
		bool killable = match->wait_killable_recv && n.state == SECCOMP_CALL_RECEIVED;
		mutex_unlock(&match->notify_lock);
		int w = killable ? wait_for_completion_killable(&n.ready)
				 : wait_for_completion_interruptible(&n.ready);
		mutex_lock(&match->notify_lock);
		if (w) {
			// The call was received during an interruptible sleep, so this signal no longer
			// counts; go round again and wait in the killable way.
			if (!killable && match->wait_killable_recv &&
			    n.state == SECCOMP_CALL_RECEIVED)
				continue;
			err = w;
			break;
		}
		if (!list_empty(&n.injections))
			injection_handle(
			    &n, list_first_entry(&n.injections, seccomp_fd_injection, link));
		if (n.state == SECCOMP_CALL_REPLIED) {
			err = n.error;
			val = n.value;
			fl = n.flags;
			break;
		}
	}
	// The thread is leaving, so supervisors still waiting on an injection are failed here; their
	// records must not stay on a list that lives on this stack.
	while (!list_empty(&n.injections)) {
		seccomp_fd_injection *inj =
		    list_first_entry(&n.injections, seccomp_fd_injection, link);
		list_del_init(&inj->link);
		inj->result = -ESRCH;
		complete(&inj->done);
	}
	// Without the listener state the list head has been freed, so there is nothing to unlink from.
	if (match->notif)
		list_del(&n.link);
	mutex_unlock(&match->notify_lock);
	// The supervisor asked for the call to run, and *result is left unset.
	if (fl & 1)
		return true;
	*result = err ? long(err) : long(val);
	return false;
}

/* Notification record (80 bytes) and response (24 bytes) as user space lays them out. */
struct notif_record {
	u64 id;
	u32 pid;
	u32 flags;
	seccomp_call_data data;
};
// 8 + 4 + 4 + 64 bytes, with no padding allowed.
static_assert(sizeof(notif_record) == 80);
struct notif_response {
	u64 id;
	s64 val;
	s32 error;
	u32 flags;
};
static_assert(sizeof(notif_response) == 24);
struct notif_addfd {
	u64 id;
	u32 flags;
	u32 srcfd;
	u32 newfd;
	u32 newfd_flags;
};
static_assert(sizeof(notif_addfd) == 24);

// Takes one request without the lock. A failed exchange reads the count again, and the count does
// not drop below 0 here.
static bool take_request(seccomp_listener_state *n)
{
	int v = atomic_read(&n->requests);
	while (v > 0) {
		if (atomic_cmpxchg(&n->requests, v, v - 1) == v)
			return true;
		v = atomic_read(&n->requests);
	}
	return false;
}

static long listener_recv(seccomp_filter_prog *f, unsigned long arg) NO_THREAD_SAFETY_ANALYSIS
{
	u8 zero[80];
	// The buffer must arrive filled with zeros, although it is only written to afterwards.
	if (copy_in(zero, arg, sizeof(zero)))
		return -EFAULT;
	for (u8 b : zero)
		if (b)
			return -EINVAL;
	// With no user left no new call can come, so waiting would not end; the search below then
	// reports -ENOENT.
	if (refcount_read(&f->users)) {
		wait_entry w;
		init_wait_entry(&w, 0);
		long err = 0;
		for (;;) {
			err = prepare_to_wait_event(&f->wqh, &w, TASK_INTERRUPTIBLE);
			// Tested even when prepare reported a signal. If a request is there it is taken and
			// the error dropped, so that request is not lost.
			if (take_request(f->notif) || !refcount_read(&f->users)) {
				err = 0;
				break;
			}
			if (err)
				break;
			schedule();
		}
		finish_wait(&f->wqh, &w);
		if (err)
			return -ERESTARTSYS;
	}
	notif_record rec = {};
	mutex_lock(&f->notify_lock);
	seccomp_pending_call *c, *found = nullptr;
	list_for_each_entry(c, &f->notif->calls, link) if (c->state == SECCOMP_CALL_QUEUED)
	{
		found = c;
		break;
	}
	// The count can run ahead of the list, because a thread that left on a signal does not take
	// its request back.
	if (!found) {
		mutex_unlock(&f->notify_lock);
		return -ENOENT;
	}
	rec.id = found->id;
	rec.pid =
	    u32(__task_pid_nr_ns(found->task, PIDTYPE_PID, task_active_pid_ns(get_current())));
	rec.flags = 0;
	// Copied while the lock is held, since the source is on the suspended thread's stack and is
	// gone once that thread leaves.
	rec.data = *found->data;
	found->state = SECCOMP_CALL_RECEIVED;
	wake_poll(f, POLL_WRITABLE);
	mutex_unlock(&f->notify_lock);
	if (!copy_out(arg, &rec, sizeof(rec)))
		return 0;
	/* Put the call back for another receive. */
	mutex_lock(&f->notify_lock);
	// Looked up again by id, because the thread may have left while the lock was dropped for the
	// copy.
	c = call_find(f, rec.id);
	if (c) {
		// Wakes a thread in the killable sleep so that it chooses its wait again; a queued call
		// may be interrupted by ordinary signals.
		if (f->wait_killable_recv && c->state != SECCOMP_CALL_QUEUED)
			complete(&c->ready);
		c->state = SECCOMP_CALL_QUEUED;
		atomic_inc(&f->notif->requests);
		wake_poll(f, POLL_READABLE);
	}
	mutex_unlock(&f->notify_lock);
	return -EFAULT;
}

static long listener_send(seccomp_filter_prog *f, unsigned long arg) NO_THREAD_SAFETY_ANALYSIS
{
	notif_response r;
	if (copy_in(&r, arg, sizeof(r)))
		return -EFAULT;
	// A reply that lets the call run must not carry a value or an error too.
	if (r.flags > 1 || ((r.flags & 1) && (r.error || r.val)))
		return -EINVAL;
	int e = mutex_lock_interruptible(&f->notify_lock);
	if (e)
		return e;
	long ret = 0;
	seccomp_pending_call *c = call_find(f, r.id);
	if (!c) {
		ret = -ENOENT;
	} else if (c->state != SECCOMP_CALL_RECEIVED) {
		ret = -EINPROGRESS;
	} else {
		// Only a received call gets here, and it moves on at once, so a second reply gets
		// -EINPROGRESS.
		c->state = SECCOMP_CALL_REPLIED;
		c->error = r.error;
		c->value = s32(r.val);
		c->flags = r.flags;
		if (f->notif->flags & 1)
			complete_current_cpu(&c->ready);
		else
			complete(&c->ready);
	}
	mutex_unlock(&f->notify_lock);
	return ret;
}

// Lets a supervisor check that the call is still pending after it has looked at the thread by pid,
// as the pid may have been reused. The answer holds only for the moment the lock was held.
static long listener_id_valid(seccomp_filter_prog *f, unsigned long arg) NO_THREAD_SAFETY_ANALYSIS
{
	u64 id;
	if (copy_in(&id, arg, sizeof(id)))
		return -EFAULT;
	int e = mutex_lock_interruptible(&f->notify_lock);
	if (e)
		return e;
	seccomp_pending_call *c = call_find(f, id);
	long ret = c && c->state == SECCOMP_CALL_RECEIVED ? 0 : -ENOENT;
	mutex_unlock(&f->notify_lock);
	return ret;
}

static long listener_addfd(seccomp_filter_prog *f, unsigned size,
			   unsigned long arg) NO_THREAD_SAFETY_ANALYSIS
{
	if (size < sizeof(notif_addfd) || size >= 4096)
		return -EINVAL;
	// A larger structure is accepted if the bytes past the first 24 are zero, so fields not known
	// here cannot be silently ignored.
	for (unsigned at = sizeof(notif_addfd); at < size; at++) {
		u8 b;
		if (copy_in(&b, arg + at, 1))
			return -EFAULT;
		if (b)
			return -E2BIG;
	}
	notif_addfd req;
	if (copy_in(&req, arg, sizeof(req)))
		return -EFAULT;
	// A target number makes sense only with flag 1, which asks for that exact number.
	if ((req.newfd_flags & ~OPEN_CLOEXEC) || req.flags > 3 || (req.newfd && !(req.flags & 1)))
		return -EINVAL;
	file *src = fget(req.srcfd);
	if (!src)
		return -EBADF;
	seccomp_fd_injection inj = {};
	inj.source = src;
	inj.fd = req.newfd;
	inj.fd_flags = req.newfd_flags;
	inj.flags = req.flags;
	inj.set_number = req.flags & 1;
	completion_init(&inj.done);
	INIT_LIST_HEAD(&inj.link);
	long ret = mutex_lock_interruptible(&f->notify_lock);
	if (ret) {
		fput(src);
		return ret;
	}
	seccomp_pending_call *c = call_find(f, req.id);
	if (!c) {
		ret = -ENOENT;
	} else if (c->state != SECCOMP_CALL_RECEIVED) {
		ret = -EINPROGRESS;
	} else if ((req.flags & 2) && !list_empty(&c->injections)) {
		ret = -EBUSY;
	}
	if (ret) {
		mutex_unlock(&f->notify_lock);
		fput(src);
		return ret;
	}
	// Blocks other replies while the thread installs the descriptor; injection_handle undoes this
	// on failure.
	if (req.flags & 2)
		c->state = SECCOMP_CALL_REPLIED;
	list_add(&inj.link, &c->injections);
	complete(&c->ready);
	// Released before the wait, because the suspended thread needs this lock to take the
	// injection.
	mutex_unlock(&f->notify_lock);
	ret = wait_for_completion_interruptible(&inj.done);
	if (!ret) {
		ret = inj.result;
	} else {
		mutex_lock(&f->notify_lock);
		// The wait was interrupted. An empty link means the thread has already handled the
		// injection, so its result stands; otherwise it is withdrawn, since the record is about to
		// leave this stack.
		if (list_empty(&inj.link))
			ret = inj.result;
		else
			list_del(&inj.link);
		mutex_unlock(&f->notify_lock);
	}
	fput(src);
	return ret;
}

long seccomp_listener_ioctl(file *file_, unsigned cmd, unsigned long arg)
{
	auto *f = static_cast<seccomp_filter_prog *>(file_->private_data);
	switch (cmd) {
	case 0xc0502100:
		return listener_recv(f, arg);
	case 0xc0182101:
		return listener_send(f, arg);
	case 0x80082102:
	case 0x40082102:
		return listener_id_valid(f, arg);
	case 0x80082104: {
		if (arg > 1)
			return -EINVAL;
		int e = mutex_lock_interruptible(&f->notify_lock);
		if (e)
			return e;
		f->notif->flags = u32(arg);
		mutex_unlock(&f->notify_lock);
		return 0;
	}
	default:
		break;
	}
	/* Injection: number 3 of type '!', either data direction, the size in the command. */
	if ((cmd & 0xffff) == 0x2103 && !(cmd & 0x20000000) && (cmd & 0xc0000000))
		return listener_addfd(f, (cmd >> 16) & 0x1fff, arg);
	return -EINVAL;
}

u32 seccomp_listener_poll(file *file_, poll_registration *reg) NO_THREAD_SAFETY_ANALYSIS
{
	auto *f = static_cast<seccomp_filter_prog *>(file_->private_data);
	// Registered before the state is read, so a call queued in between still wakes the poller.
	poll_wait(file_, &f->wqh, reg);
	if (mutex_lock_interruptible(&f->notify_lock))
		return POLL_EVENT_ERR;
	u32 ev = 0;
	seccomp_pending_call *c;
	list_for_each_entry(c, &f->notif->calls, link)
	{
		if (c->state == SECCOMP_CALL_QUEUED)
			ev |= POLL_READABLE;
		else if (c->state == SECCOMP_CALL_RECEIVED)
			ev |= POLL_WRITABLE;
		if ((ev & POLL_READABLE) && (ev & POLL_WRITABLE))
			break;
	}
	mutex_unlock(&f->notify_lock);
	if (!refcount_read(&f->users))
		ev |= POLL_EVENT_HUP;
	return ev;
}

int seccomp_listener_release(inode *, file *file_) NO_THREAD_SAFETY_ANALYSIS
{
	auto *f = static_cast<seccomp_filter_prog *>(file_->private_data);
	mutex_lock(&f->notify_lock);
	seccomp_pending_call *c;
	list_for_each_entry(c, &f->notif->calls, link)
	{
		// An answer already given stands; other calls fail with -ENOSYS and their threads are
		// woken.
		if (c->state == SECCOMP_CALL_REPLIED)
			continue;
		c->state = SECCOMP_CALL_REPLIED;
		c->error = -ENOSYS;
		c->value = 0;
		complete(&c->ready);
	}
	kfree(f->notif);
	// The null pointer makes later calls fail at once and tells the woken threads not to touch the
	// freed list.
	f->notif = nullptr;
	mutex_unlock(&f->notify_lock);
	// The file's reference. Dropped after the unlock, because it may free the filter that contains
	// the lock.
	filter_drop(f);
	return 0;
}

} // extern "C"

const file_ops seccomp_listener_fops = {
    .poll = seccomp_listener_poll,
    .ioctl = reinterpret_cast<file_op_slot>(seccomp_listener_ioctl),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(seccomp_listener_ioctl),
    .release = seccomp_listener_release,
};

fs_initcall(seccomp_sysctl_init);
