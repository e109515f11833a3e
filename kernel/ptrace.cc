/*
 * Process tracing: the tracer relationship (link, unlink, detach at exit),
 * the access check the whole kernel uses before one task inspects another,
 * system call 26 with its attach, seize and trace-me paths, the requests
 * every architecture shares and the resume logic, and the remote memory
 * calls that share the access check. The stops themselves are signal
 * delivery's (kernel/signal_delivery.cc).
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exec_state.h>
#include <norva/gup.h>
#include <norva/kernel.h>
#include <norva/mm_area.h>
#include <norva/mutex.h>
#include <norva/pid.h>
#include <norva/ptrace.h>
#include <norva/regset.h>
#include <norva/rseq.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_exit.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/ppc_ptrace.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>

namespace
{

enum : long {
	REQ_TRACE_ME = 0,
	REQ_PEEK_TEXT = 1,
	REQ_PEEK_DATA = 2,
	REQ_POKE_TEXT = 4,
	REQ_POKE_DATA = 5,
	REQ_CONT = 7,
	REQ_KILL = 8,
	REQ_SINGLE_STEP = 9,
	REQ_ATTACH = 16,
	REQ_DETACH = 17,
	REQ_SYSCALL = 24,
	REQ_SYSEMU = 29,
	REQ_SYSEMU_STEP = 30,
	REQ_BLOCK_STEP = 0x100,
	REQ_SET_OPTIONS = 0x4200,
	REQ_GET_EVENT_MSG = 0x4201,
	REQ_GET_SIGINFO = 0x4202,
	REQ_SET_SIGINFO = 0x4203,
	REQ_GET_REGSET = 0x4204,
	REQ_SET_REGSET = 0x4205,
	REQ_SEIZE = 0x4206,
	REQ_INTERRUPT = 0x4207,
	REQ_LISTEN = 0x4208,
	REQ_PEEK_SIGINFO = 0x4209,
	REQ_GET_SIGMASK = 0x420a,
	REQ_SET_SIGMASK = 0x420b,
	REQ_GET_SYSCALL_INFO = 0x420e,
	REQ_GET_RSEQ_CONFIG = 0x420f,
	REQ_SET_SYSCALL_INFO = 0x4212,
};

constexpr u32 TASK_FLAG_USER_WORKER = 0x4000u;
// The bit number of the JOB_TRAPPING mask: attach sets the mask and sleeps on the bit, so the two
// have to agree.
constexpr u32 JOB_TRAPPING_BIT = 21;
/* A stale exec stop: SIGTRAP with the exec event. */
constexpr int EXEC_STOP_CODE = SIGTRAP | (PTRACE_EVENT_EXEC << 8);
constexpr int SYSCALL_STOP_CODE = SIGTRAP | 0x80;
constexpr int SECCOMP_STOP_CODE = SIGTRAP | (PTRACE_EVENT_SECCOMP << 8);
constexpr u32 ARCH_NUMBER = 20;

/* The system-call information record of requests 0x420e and 0x4212 (88 bytes). */
struct alignas(8) syscall_info_record {
	u8 op;
	u8 reserved[3];
	u32 arch;
	u64 instruction_pointer;
	u64 stack_pointer;
	// entry and seccomp lay out nr and args alike, so the code fills and reads both through entry
	// and adds ret_data for seccomp. The seccomp arm ends at byte 84, which 8-byte alignment
	// rounds up to the asserted 88.
	union {
		struct {
			u64 nr;
			u64 args[6];
		} entry;
		struct {
			s64 rval;
			u8 is_error;
		} exit;
		struct {
			u64 nr;
			u64 args[6];
			u32 ret_data;
		} seccomp;
	};
};
static_assert(sizeof(syscall_info_record) == 88);
static_assert(__builtin_offsetof(syscall_info_record, entry) == 24);

constexpr u8 OP_NONE = 0, OP_ENTRY = 1, OP_EXIT = 2, OP_SECCOMP = 3;
// Bytes that carry meaning for an operation, indexed by OP_*: the header is 24, entry adds seven
// 8-byte words for 80, exit adds 8 + 1 for 33, and seccomp adds 56 + 4 for 84.
constexpr unsigned OP_SIZES[] = {24, 80, 33, 84};

/* The rseq configuration record of request 0x420f (24 bytes). */
struct rseq_config_record {
	u64 area;
	u32 size;
	u32 signature;
	u32 flags;
	u32 pad;
};
static_assert(sizeof(rseq_config_record) == 24);

/* The arguments of request 0x4209 (16 bytes). */
struct peek_siginfo_args {
	u64 off;
	u32 flags;
	s32 nr;
};
static_assert(sizeof(peek_siginfo_args) == 16);
constexpr u32 PEEK_SHARED = 0x1;

bool user_range_ok(unsigned long addr, unsigned long n)
{
	return addr < TASK_SIZE && n <= TASK_SIZE - addr;
}

bool to_user(unsigned long addr, const void *from, unsigned long n)
{
	return user_range_ok(addr, n) && !_copy_to_user(reinterpret_cast<void *>(addr), from, n);
}

bool from_user(void *to, unsigned long addr, unsigned long n)
{
	return user_range_ok(addr, n) &&
	       !_copy_from_user(to, reinterpret_cast<const void *>(addr), n);
}

bool same_process(const task_struct *a, const task_struct *b)
{
	return a->group_leader == b->group_leader;
}

void wake_trapping_waiter(task_struct *t)
{
	wake_up_bit(&t->job_state, JOB_TRAPPING_BIT);
}

/* The exec state's user namespace (the initial one when none is recorded). */
user_namespace *exec_user_ns(task_struct *t)
{
	task_exec_state *s = t->exec_state;
	return s && s->user_ns ? s->user_ns : &init_user_ns;
}

/* Signal to a stopped tracee: clears the traced mark and wakes it from the traced state. */
void resume_traced(task_struct *t) REQUIRES(t->sighand->siglock)
{
	t->job_state &= ~JOB_TRACED;
	(void)sched_wake_up_state(t, TASK_TRACED);
}

/*
 * The check before a request: the caller is the tracer and (unless
 * any_state) the tracee sits in a tracer stop, which is then frozen.
 */
int tracee_check(task_struct *child, bool any_state)
{
	int ret = -ESRCH;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	if (child->ptrace && child->parent == get_current()) {
		if (any_state) {
			ret = 0;
		} else if (child->sighand) {
			spin_lock(&child->sighand->siglock);
			u32 js = child->job_state;
			// An exec stop whose message does not match the tracee's present pid counts as stale,
			// so the tracer gets -ESRCH instead of acting on a task whose id has changed.
			bool stale_exec = child->exit_code == EXEC_STOP_CODE &&
					  child->ptrace_message != u32(child->pid);
			if (!(js & JOB_LISTENING) && (js & JOB_TRACED) &&
			    (load_once(child->run_state) & TASK_TRACED) &&
			    !signal_fatal_pending(child) && !stale_exec) {
				// The freeze keeps a fatal signal from waking the tracee while the request uses
				// its registers; tracee_unfreeze then makes up for the wake-up held back.
				child->job_state |= JOB_TRACER_FROZEN;
				ret = 0;
			}
			spin_unlock(&child->sighand->siglock);
		}
	}
	spin_unlock_irqrestore(&tasklist_lock, irq);
	// Being marked traced does not mean having left the CPU. Waiting for that makes the saved
	// registers complete, and it comes after both locks are dropped because it may sleep.
	if (!ret && !any_state)
		WARN_ON(!sched_wait_task_inactive(child, TASK_TRACED));
	return ret;
}

/* After a request: the freeze is dropped; a fatal signal meanwhile wakes the tracee. */
void tracee_unfreeze(task_struct *child)
{
	unsigned long flags;
	if (!task_sighand_lock(child, &flags))
		return;
	child->job_state &= ~JOB_TRACER_FROZEN;
	if (signal_fatal_pending(child))
		resume_traced(child);
	task_sighand_unlock(child, flags);
}

long trace_me(void)
{
	task_struct *me = get_current();
	long ret = -EPERM;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	if (!me->ptrace) {
		task_struct *parent = me->real_parent;
		ret = commoncap_ptrace_traceme(parent);
		// An exiting parent gets no link, yet the call returns 0: a tracee added then could miss
		// the pass of tracer_exit_all. A caller that is already traced gets -EPERM.
		if (!ret && !(parent->flags & TASK_FLAG_EXITING)) {
			me->ptrace = PTRACE_WORD_TRACED;
			tracer_link(me, parent, current_cred());
		}
	}
	spin_unlock_irqrestore(&tasklist_lock, irq);
	return ret;
}

long attach(task_struct *t, long request, unsigned long addr, unsigned long data)
{
	bool seize = request == REQ_SEIZE;
	u32 word = PTRACE_WORD_TRACED;
	if (seize) {
		// Seize takes its options in data, so unknown bits are refused before the target is looked
		// at; plain attach ignores both addr and data.
		if (addr || (data & ~0x003000fful))
			return -EIO;
		if (data & PTRACE_OPT_SUSPEND)
			return -EINVAL;
		word =
		    u32(data << PTRACE_WORD_OPTION_SHIFT) | PTRACE_WORD_SEIZED | PTRACE_WORD_TRACED;
	}
	task_struct *me = get_current();
	if ((t->flags & TASK_FLAG_KERNEL_THREAD) || same_process(t, me))
		return -EPERM;
	// Holding the target's credential guard across the check and the link keeps an exec from
	// changing its credentials between the two. The lock order is this mutex, tasklist_lock, then
	// siglock.
	mutex *guard = &t->signal->cred_guard_mutex;
	if (mutex_lock_interruptible(guard))
		return -ERESTARTNOINTR;
	long ret = ptrace_access_verdict(t, ACCESS_ATTACH | ACCESS_REAL_IDS);
	if (!ret) {
		unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
		// Tested under tasklist_lock, so two tracers cannot both find the task free, and an exited
		// one is not linked.
		if (t->exit_state || t->ptrace) {
			ret = -EPERM;
		} else {
			t->ptrace = word;
			tracer_link(t, me, current_cred());
			spin_lock(&t->sighand->siglock);
			if (!seize)
				(void)signal_send_locked(SIGSTOP, SEND_PRIVATE, t, SEND_THREAD);
			if ((t->job_state & JOB_STOPPED) &&
			    !(t->job_state & (JOB_TRAP_STOP | JOB_TRAPPING))) {
				// A target already in a group stop is woken just to enter a tracer stop instead.
				// JOB_TRAPPING marks the move, and the wait at the end hides the moment in which
				// it runs, so the tracer's next request does not find it unstopped.
				t->job_state |= JOB_TRAP_STOP | JOB_TRAPPING;
				t->job_state &= ~JOB_STOPPED;
				signal_wake_task(t, false);
				(void)sched_wake_up_state(t, TASK_STOPPED);
			}
			spin_unlock(&t->sighand->siglock);
		}
		spin_unlock_irqrestore(&tasklist_lock, irq);
	}
	mutex_unlock(guard);
	if (!ret && (load_once(t->job_state) & JOB_TRAPPING))
		(void)out_of_line_wait_on_bit(&t->job_state, JOB_TRAPPING_BIT, bit_wait,
					      TASK_KILLABLE);
	return ret;
}

/* Requests 7, 9, 24, 29, 30 and 0x100. */
long resume(task_struct *child, long request, unsigned long data)
{
	// data is the signal the tracee is to go on with, 0 for none.
	if (data > SIGNAL_COUNT)
		return -EIO;
	ppc_thread_info *ti = task_thread_info(child);
	// Each resume sets the modes afresh, so none survives from the previous one: REQ_SYSEMU_STEP
	// turns emulation and single-step on and system-call tracing off, while REQ_CONT turns all
	// three off.
	if (request == REQ_SYSCALL)
		ti->syscall_work |= SYSCALL_WORK_TRACE;
	else
		ti->syscall_work &= ~SYSCALL_WORK_TRACE;
	if (request == REQ_SYSEMU || request == REQ_SYSEMU_STEP)
		ti->syscall_work |= SYSCALL_WORK_EMU;
	else
		ti->syscall_work &= ~SYSCALL_WORK_EMU;
	if (request == REQ_SINGLE_STEP || request == REQ_SYSEMU_STEP)
		ppc_user_enable_single_step(child);
	else if (request == REQ_BLOCK_STEP)
		ppc_user_enable_block_step(child);
	else
		ppc_user_disable_single_step(child);
	unsigned long flags;
	if (!task_sighand_lock(child, &flags))
		return -ESRCH;
	child->exit_code = int(data);
	resume_traced(child);
	task_sighand_unlock(child, flags);
	return 0;
}

long detach(task_struct *child, unsigned long data)
{
	if (data > SIGNAL_COUNT)
		return -EIO;
	ppc_ptrace_disable(child);
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	WARN_ON(!child->ptrace || child->exit_state);
	child->exit_code = int(data);
	bool dead = tracer_detach_dead(get_current(), child);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	if (dead)
		task_release_dead(child);
	return 0;
}

/* The operation the current stop reports (OP_*). */
u8 stop_operation(task_struct *child)
{
	if (!child->last_siginfo)
		return OP_NONE;
	// Entry and exit stops carry the same code; ptrace_message tells them apart, and another
	// message falls through to OP_NONE.
	if (child->last_siginfo->code == SYSCALL_STOP_CODE) {
		if (child->ptrace_message == PTRACE_SYSCALL_ENTRY)
			return OP_ENTRY;
		if (child->ptrace_message == PTRACE_SYSCALL_EXIT)
			return OP_EXIT;
	}
	if (child->last_siginfo->code == SECCOMP_STOP_CODE)
		return OP_SECCOMP;
	return OP_NONE;
}

bool frame_is_syscall(const saved_regs *regs)
{
	// The low four bits of the trap word are masked off, so 0xc01 counts as the system-call vector
	// just as 0xc00 does.
	return (regs->trap & 0xfffffff0) == 0xc00;
}

long get_syscall_info(task_struct *child, unsigned long size, unsigned long data)
{
	saved_regs *regs = task_thread(child)->user_frame;
	syscall_info_record r{};
	r.op = regs ? stop_operation(child) : OP_NONE;
	r.arch = ARCH_NUMBER;
	if (regs) {
		r.instruction_pointer = regs->nip;
		r.stack_pointer = regs->gpr[1];
	}
	if (r.op == OP_ENTRY || r.op == OP_SECCOMP) {
		// The first argument comes from entry_gpr3 because gpr[3] also carries the result; the
		// other five sit in gpr[4] to gpr[8]. A frame that is no system call reports number ~0.
		r.entry.nr = frame_is_syscall(regs) ? u64(u32(regs->gpr[0])) : ~0ull;
		r.entry.args[0] = u32(regs->entry_gpr3);
		for (int i = 1; i < 6; i++)
			r.entry.args[i] = u32(regs->gpr[3 + i]);
		if (r.op == OP_SECCOMP)
			r.seccomp.ret_data = child->ptrace_message;
	} else if (r.op == OP_EXIT) {
		// PowerPC reports failure through the summary-overflow bit with a positive error in
		// gpr[3]: 2 with the bit set becomes is_error 1 and rval -2.
		r.exit.is_error = (regs->ccr & CR0_SO) ? 1 : 0;
		s32 v = s32(regs->gpr[3]);
		r.exit.rval = r.exit.is_error ? -s64(v) : s64(v);
	}
	// The return is the size that belongs to the operation even when less was copied: size 32 at
	// an entry stop copies 32 bytes and returns 80.
	unsigned full = OP_SIZES[r.op];
	unsigned long n = size < sizeof(r) ? size : sizeof(r);
	if (n && !to_user(data, &r, n))
		return -EFAULT;
	return full;
}

bool fits_32(u64 v)
{
	// Accepts a 32-bit value that was zero- or sign-extended to 64 bits: 0xffffffff and
	// 0xffffffffffffffff both pass and give the same register value, 0x100000000 does not pass.
	return v <= 0xffffffffull || v >= 0xffffffff80000000ull;
}

long set_syscall_info(task_struct *child, unsigned long size, unsigned long data)
{
	if (size < sizeof(syscall_info_record))
		return -EINVAL;
	syscall_info_record r;
	if (!from_user(&r, data, sizeof(r)))
		return -EFAULT;
	saved_regs *regs = task_thread(child)->user_frame;
	u8 op = regs ? stop_operation(child) : OP_NONE;
	// The record has to name the operation of the present stop, so one that was read at entry
	// cannot be written back at exit.
	if (r.reserved[0] || r.reserved[1] || r.reserved[2] || r.op != op || op == OP_NONE)
		return -EINVAL;
	if (op == OP_EXIT) {
		if (r.exit.rval < -0x80000000ll || r.exit.rval > 0x7fffffffll)
			return -ERANGE;
		if (!r.exit.is_error || r.exit.rval == 0) {
			regs->ccr &= ~CR0_SO;
			regs->gpr[3] = r.exit.is_error ? 0 : u32(r.exit.rval);
		} else {
			regs->ccr |= CR0_SO;
			regs->gpr[3] = u32(r.exit.rval);
		}
		thread_flags_set(task_thread_info(get_current()), 0x200000u);
		return 0;
	}
	// Number and arguments are all range-checked before the first register is written, so a
	// refused record leaves the tracee unchanged.
	if (!fits_32(r.entry.nr))
		return -ERANGE;
	for (u64 a : r.entry.args)
		if (!fits_32(a))
			return -ERANGE;
	regs->gpr[0] = u32(r.entry.nr);
	if (u32(r.entry.nr) == u32(-1))
		return 0;
	regs->entry_gpr3 = u32(r.entry.args[0]);
	for (int i = 1; i < 6; i++)
		regs->gpr[3 + i] = u32(r.entry.args[i]);
	return 0;
}

long signal_info_out(unsigned long addr, const signal_info *info)
{
	return user_range_ok(addr, 128) ? signal_info_to_user(addr, info) : -EFAULT;
}

long peek_siginfo(task_struct *child, unsigned long addr, unsigned long data)
{
	peek_siginfo_args a;
	if (!from_user(&a, addr, sizeof(a)))
		return -EFAULT;
	if (a.flags & ~PEEK_SHARED)
		return -EINVAL;
	if (a.nr < 0)
		return -EINVAL;
	if (a.off > 0xffffffffull)
		return 0;
	pending_signals *q =
	    (a.flags & PEEK_SHARED) ? &child->signal->shared_pending : &child->pending;
	int copied = 0;
	bool fault = false;
	// The lock is dropped for each copy to user memory, so the queue is walked again from its head
	// to off + i; signals that come or go meanwhile shift the positions. With off 2, nr 3 and four
	// queued, entries 2 and 3 are copied and 2 is returned.
	for (s32 i = 0; i < a.nr; i++) {
		signal_info info;
		bool found = false;
		unsigned long flags;
		if (!task_sighand_lock(child, &flags))
			break;
		u64 want = a.off + u64(i);
		u64 at = 0;
		list_head *n;
		for (n = q->list.next; n != &q->list; n = n->next, at++) {
			if (at == want) {
				info = record_of(n, sigqueue, list)->info;
				found = true;
				break;
			}
		}
		task_sighand_unlock(child, flags);
		if (!found)
			break;
		if (signal_info_out(data + 128ul * u32(i), &info)) {
			fault = true;
			break;
		}
		copied++;
		if (signal_pending_check(get_current()))
			break;
	}
	// Records already copied outrank a later fault: a fault on the third returns 2.
	if (copied > 0)
		return copied;
	return fault ? -EFAULT : 0;
}

long regset_request(task_struct *child, long request, unsigned long type, unsigned long data)
{
	u32 desc[2];
	if (!from_user(desc, data, sizeof(desc)))
		return -EFAULT;
	const regset_view *view = ppc_task_regset_view(child);
	const regset *set = nullptr;
	unsigned index = 0;
	for (unsigned i = 0; i < view->n; i++) {
		if (view->sets[i].core_note_type == type) {
			set = &view->sets[i];
			index = i;
			break;
		}
	}
	if (!set)
		return -EINVAL;
	u32 len = desc[1];
	// The length must cover whole entries and is then cut to the set: with 48 entries of 4 bytes,
	// 400 becomes 192, while 10 is refused.
	if (len % set->size)
		return -EINVAL;
	u32 full = set->n * set->size;
	if (len > full)
		len = full;
	long ret;
	if (request == REQ_GET_REGSET) {
		if (!user_range_ok(desc[0], len))
			return -EFAULT;
		ret =
		    regset_copy_to_user(child, view, index, len, reinterpret_cast<void *>(desc[0]));
	} else {
		if (!set->set)
			return -EOPNOTSUPP;
		if (!user_range_ok(desc[0], len))
			return -EFAULT;
		ret =
		    set->set(child, set, 0, len, nullptr, reinterpret_cast<const void *>(desc[0]));
	}
	if (ret)
		return ret;
	desc[1] = len;
	return to_user(data + 4, &desc[1], 4) ? 0 : -EFAULT;
}

/* The memory words of requests 1, 2, 4 and 5. */
long memory_word(task_struct *child, unsigned long addr, unsigned long data, bool write)
{
	u32 w = u32(data);
	// GUP_FORCE lets a tracer reach pages that the tracee's own protection forbids, such as
	// writing a breakpoint into read-only code. A transfer short of 4 bytes is an error.
	int n = ptrace_memory_access(child, addr, &w, 4, GUP_FORCE | (write ? GUP_WRITE : 0));
	if (n != 4)
		return -EIO;
	if (write)
		return 0;
	// The word goes to memory at data rather than into the return value, where it could be
	// mistaken for an error.
	return to_user(data, &w, 4) ? 0 : -EFAULT;
}

long sigmask_request(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	if (request == REQ_SET_SIGMASK && (child->flags & TASK_FLAG_USER_WORKER))
		return -EPERM;
	if (addr != sizeof(signal_set))
		return -EINVAL;
	if (request == REQ_GET_SIGMASK) {
		// While TLF_RESTORE_SIGMASK is set, blocked holds a temporary mask and saved_sigmask the
		// one to come back, so the latter is reported.
		const signal_set *s = (task_thread_info(child)->local_flags & TLF_RESTORE_SIGMASK)
					  ? &child->saved_sigmask
					  : &child->blocked;
		return to_user(data, s, sizeof(*s)) ? 0 : -EFAULT;
	}
	signal_set s;
	if (!from_user(&s, data, sizeof(s)))
		return -EFAULT;
	signal_set_del(&s, SIGKILL);
	signal_set_del(&s, SIGSTOP);
	unsigned long flags;
	if (!task_sighand_lock(child, &flags))
		return -ESRCH;
	child->blocked = s;
	// Without clearing the flag, the saved mask would later replace the one just set.
	task_thread_info(child)->local_flags &= ~TLF_RESTORE_SIGMASK;
	task_sighand_unlock(child, flags);
	return 0;
}

struct remote_iovec {
	u32 base;
	u32 len;
};
constexpr unsigned long IOV_MAX_COUNT = 1024;

/* The two remote memory calls: copies between local and remote vectors. */
long remote_vm(int upid, unsigned long local, unsigned long liovcnt, unsigned long remote,
	       unsigned long riovcnt, unsigned long flags, bool write)
{
	if (flags)
		return -EINVAL;
	if (liovcnt > IOV_MAX_COUNT || riovcnt > IOV_MAX_COUNT)
		return -EINVAL;
	if (!liovcnt || !riovcnt)
		return 0;
	task_struct *t = pid_get_task_by_number(upid);
	if (!t)
		return -ESRCH;
	// The access check is made once, here; afterwards the reference on the address space keeps the
	// memory alive, so the task itself can be let go.
	mm_struct *mm = task_mm_get_checked(t, ACCESS_ATTACH | ACCESS_REAL_IDS);
	task_put(t);
	if (is_error_ptr(mm))
		return ptr_error(mm) == -EACCES ? -EPERM : ptr_error(mm);
	if (!mm)
		return -ESRCH;
	long done = 0, err = 0;
	// The local position li and loff runs on across remote entries, while roff restarts for each.
	// Local entries of 100 and 300 against a remote one of 400 move in steps of 100, 256 and 44,
	// the middle one capped by buf.
	unsigned long li = 0, loff = 0;
	remote_iovec lv{}, rv{};
	if (!from_user(&lv, local, sizeof(lv)))
		err = -EFAULT;
	char buf[256];
	for (unsigned long ri = 0; !err && ri < riovcnt; ri++) {
		if (!from_user(&rv, remote + ri * sizeof(rv), sizeof(rv))) {
			err = -EFAULT;
			break;
		}
		unsigned long roff = 0;
		while (roff < rv.len && li < liovcnt) {
			// Also steps over empty local entries, whose length equals the offset 0.
			if (loff == lv.len) {
				if (++li == liovcnt)
					break;
				if (!from_user(&lv, local + li * sizeof(lv), sizeof(lv))) {
					err = -EFAULT;
					break;
				}
				loff = 0;
				continue;
			}
			unsigned long n = rv.len - roff;
			if (n > lv.len - loff)
				n = lv.len - loff;
			if (n > sizeof(buf))
				n = sizeof(buf);
			int got;
			if (write) {
				if (!from_user(buf, lv.base + loff, n)) {
					err = -EFAULT;
					break;
				}
				got = mm_access_remote(mm, rv.base + roff, buf, int(n), GUP_WRITE);
			} else {
				got = mm_access_remote(mm, rv.base + roff, buf, int(n), 0);
				if (got > 0 && !to_user(lv.base + loff, buf, unsigned(got))) {
					err = -EFAULT;
					break;
				}
			}
			if (got <= 0) {
				err = -EFAULT;
				break;
			}
			done += got;
			roff += unsigned(got);
			loff += unsigned(got);
			if (unsigned(got) < n)
				break;
		}
		if (roff < rv.len)
			break;
	}
	mm_users_put(mm);
	// Bytes already moved win over an error, so the caller sees a partial count.
	return done ? done : err;
}

} // namespace

extern "C" {

int ptrace_access_verdict(task_struct *t, unsigned mode)
{
	// Exactly one of the two id modes has to be chosen; both or neither is a caller's mistake,
	// warned about and denied.
	bool fs_ids = mode & ACCESS_FS_IDS;
	if (fs_ids == bool(mode & ACCESS_REAL_IDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}
	task_struct *me = get_current();
	if (same_process(t, me))
		return 0;
	const cred *mine = current_cred();
	kuid_t uid = fs_ids ? mine->fsuid : mine->uid;
	kgid_t gid = fs_ids ? mine->fsgid : mine->gid;
	const cred *c = t->real_cred;
	auto capable_in = [&](user_namespace *ns) {
		return (mode & ACCESS_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE)
					       : ns_capable(ns, CAP_SYS_PTRACE);
	};
	// The caller's single id has to equal the target's effective, saved and real ids, so a set-id
	// program, whose ids differ, needs CAP_SYS_PTRACE in the target's namespace.
	bool same_ids = uid_eq(uid, c->euid) && uid_eq(uid, c->suid) && uid_eq(uid, c->uid) &&
			gid_eq(gid, c->egid) && gid_eq(gid, c->sgid) && gid_eq(gid, c->gid);
	if (!same_ids && !capable_in(c->user_ns))
		return -EPERM;
	// Matching ids do not suffice for a process whose dump mode is not the user one; that takes
	// the capability in the namespace of its exec state.
	if (t->mm && exec_state_get_dumpable(t) != DUMP_MODE_USER && !capable_in(exec_user_ns(t)))
		return -EPERM;
	return commoncap_ptrace_access_check(t, mode);
}

bool ptrace_access_allowed(task_struct *t, unsigned mode)
{
	return ptrace_access_verdict(t, mode) == 0;
}

void tracer_link(task_struct *tracee, task_struct *tracer, const cred *c)
{
	// The tracer takes the parent place, and real_parent keeps the true one for the unlink. The
	// credential reference taken here is dropped by tracer_unlink.
	WARN_ON(!list_empty(&tracee->ptrace_entry));
	list_add(&tracee->ptrace_entry, &tracer->ptraced);
	tracee->parent = tracer;
	tracee->tracer_cred = get_cred(c);
}

void tracer_unlink(task_struct *tracee)
{
	// Undoes tracer_link and then lets the tracee go on. siglock is taken below without touching
	// interrupts, so they have to be off already, as they are under detach's tasklist_lock.
	WARN_ON(!tracee->ptrace);
	ppc_thread_info *ti = task_thread_info(tracee);
	ti->syscall_work &= ~(SYSCALL_WORK_TRACE | SYSCALL_WORK_EMU);
	list_del_init(&tracee->ptrace_entry);
	tracee->parent = tracee->real_parent;
	const cred *old = tracee->tracer_cred;
	tracee->tracer_cred = nullptr;
	if (old)
		cred_ref_drop(old);
	if (!tracee->sighand) {
		tracee->ptrace = 0;
		return;
	}
	spin_lock(&tracee->sighand->siglock);
	tracee->ptrace = 0;
	// An attach may still sleep on this bit, and clearing it without the wake-up would leave that
	// task asleep.
	bool trapping = tracee->job_state & JOB_TRAPPING;
	tracee->job_state &= ~(JOB_TRAP_STOP | JOB_TRAP_NOTIFY | JOB_TRAPPING);
	if (trapping)
		wake_trapping_waiter(tracee);
	signal_state *ss = tracee->signal;
	// If the process is in or entering a group stop, the freed thread joins it under the group's
	// stop signal instead of running on alone.
	if (!(tracee->flags & TASK_FLAG_EXITING) &&
	    ((ss->flags & SIGNAL_STATE_STOPPED) || ss->group_stop_count))
		tracee->job_state |= JOB_STOP_PENDING | (ss->group_exit_code & JOB_STOP_SIGMASK);
	if ((tracee->job_state & JOB_STOP_PENDING) || (tracee->job_state & JOB_TRACED)) {
		if (tracee->job_state & JOB_STOP_PENDING)
			thread_flags_set(&tracee->thread_info, THREAD_SIGNAL_PENDING);
		resume_traced(tracee);
	}
	spin_unlock(&tracee->sighand->siglock);
}

bool tracer_detach_dead(task_struct *tracer, task_struct *tracee)
{
	tracer_unlink(tracee);
	if (tracee->exit_state != TASK_EXIT_ZOMBIE)
		return false;
	// A zombie thread other than the leader has no parent waiting for it, so it can be reaped at
	// once; a leader stays while other threads are on the list. A true result obliges the caller
	// to release the task.
	bool dead = !(tracee->group_leader == tracee);
	if (!dead) {
		bool alone = tracee->signal->thread_head.next == &tracee->thread_node &&
			     tracee->signal->thread_head.prev == &tracee->thread_node;
		if (!alone)
			return false;
		// A real parent in another process is told of the exit now, and the result of that notice
		// decides. A tracer that belongs to the parent's process is judged by its SIGCHLD setting
		// instead and woken to look again.
		if (!same_process(tracee->real_parent, tracer)) {
			dead = signal_notify_parent_exit(tracee, tracee->exit_signal);
		} else {
			signal_action *a = &tracer->sighand->action[SIGCHLD - 1];
			dead = a->handler == SIGNAL_HANDLER_IGNORE || (a->flags & ACT_NOCLDWAIT) ||
			       tracee->signal->reap_on_exit;
			__wake_up(&tracer->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, tracer);
		}
	}
	if (dead)
		tracee->exit_state = TASK_EXIT_DEAD;
	return dead;
}

void tracer_exit_all(task_struct *tracer, list_head *dead_list)
{
	// Each round unlinks the first entry through tracer_detach_dead, so the loop ends. A tracee
	// with the exit-kill option gets SIGKILL before it is let go; the dead are collected on
	// dead_list for the caller.
	while (!list_empty(&tracer->ptraced)) {
		task_struct *p = static_cast<task_struct *>(
		    record_of(tracer->ptraced.next, task_head, ptrace_entry));
		if ((p->ptrace & PTRACE_WORD_EXIT_KILL) && p->sighand) {
			spin_lock(&p->sighand->siglock);
			(void)signal_send_locked(SIGKILL, SEND_PRIVATE, p, SEND_THREAD);
			spin_unlock(&p->sighand->siglock);
		}
		if (tracer_detach_dead(tracer, p))
			list_add_tail(&p->reap_link, dead_list);
	}
}

bool tracer_capable(task_struct *t, user_namespace *ns)
{
	const cred *c = t->tracer_cred;
	// Judged by the credentials recorded at link time, not by those the tracer has now. A task
	// without recorded credentials passes.
	return !c || commoncap_capable(c, ns, CAP_SYS_PTRACE, 0x2) == 0;
}

int ptrace_memory_access(task_struct *t, unsigned long addr, void *buf, int len, u32 flags)
{
	mm_struct *mm = t->mm;
	if (!mm || t->parent != get_current() || !t->ptrace)
		return 0;
	if (exec_state_get_dumpable(t) != DUMP_MODE_USER && !tracer_capable(t, exec_user_ns(t)))
		return 0;
	return mm_access_remote(mm, addr, buf, len, flags);
}

long tracer_request_generic(task_struct *child, long request, unsigned long addr,
			    unsigned long data)
{
	switch (request) {
	case REQ_PEEK_TEXT:
	case REQ_PEEK_DATA:
		return memory_word(child, addr, data, false);
	case REQ_POKE_TEXT:
	case REQ_POKE_DATA:
		return memory_word(child, addr, data, true);
	case REQ_CONT:
	case REQ_SINGLE_STEP:
	case REQ_SYSCALL:
	case REQ_SYSEMU:
	case REQ_SYSEMU_STEP:
	case REQ_BLOCK_STEP:
		return resume(child, request, data);
	case REQ_KILL:
		(void)send_sig(SIGKILL, child, 1);
		return 0;
	case REQ_DETACH:
		return detach(child, data);
	case REQ_SET_OPTIONS:
		if (data & ~0x001000fful)
			return -EINVAL;
		// The new options replace the old set as a whole, while the traced and seized marks
		// outside the mask stay.
		child->ptrace = (child->ptrace & ~PTRACE_WORD_OPTION_MASK) |
				u32(data << PTRACE_WORD_OPTION_SHIFT);
		return 0;
	case REQ_GET_EVENT_MSG:
		return to_user(data, &child->ptrace_message, 4) ? 0 : -EFAULT;
	case REQ_GET_SIGINFO: {
		unsigned long flags;
		if (!task_sighand_lock(child, &flags))
			return -ESRCH;
		// The record is copied under the lock and sent to user memory afterwards, since that copy
		// may sleep. Without a last_siginfo there is no stop to describe, hence -EINVAL.
		signal_info info{};
		bool have = child->last_siginfo;
		if (have)
			info = *child->last_siginfo;
		task_sighand_unlock(child, flags);
		if (!have)
			return -EINVAL;
		return signal_info_out(data, &info);
	}
	case REQ_SET_SIGINFO: {
		signal_info info;
		int err = signal_info_from_user(&info, data);
		if (err)
			return err;
		unsigned long flags;
		if (!task_sighand_lock(child, &flags))
			return -ESRCH;
		long ret = -EINVAL;
		if (child->last_siginfo) {
			*child->last_siginfo = info;
			ret = 0;
		}
		task_sighand_unlock(child, flags);
		return ret;
	}
	case REQ_GET_REGSET:
	case REQ_SET_REGSET:
		return regset_request(child, request, addr, data);
	case REQ_INTERRUPT: {
		if (!(child->ptrace & PTRACE_WORD_SEIZED))
			return -EIO;
		unsigned long flags;
		if (!task_sighand_lock(child, &flags))
			return -EIO;
		// Asks for a trap without sending a signal. A listening tracee sits in the traced state
		// and needs resume_traced on top to leave it.
		child->job_state |= JOB_TRAP_STOP;
		signal_wake_task(child, false);
		if (child->job_state & JOB_LISTENING)
			resume_traced(child);
		task_sighand_unlock(child, flags);
		return 0;
	}
	case REQ_LISTEN: {
		if (!(child->ptrace & PTRACE_WORD_SEIZED))
			return -EIO;
		unsigned long flags;
		if (!task_sighand_lock(child, &flags))
			return -EIO;
		long ret = -EIO;
		signal_info *si = child->last_siginfo;
		if (si && ((si->code >> 8) & 0xff) == PTRACE_EVENT_STOP) {
			child->job_state |= JOB_LISTENING;
			// A notification that came before the listen would otherwise go unseen, so the tracee
			// is woken at once to report it.
			if (child->job_state & JOB_TRAP_NOTIFY)
				resume_traced(child);
			ret = 0;
		}
		task_sighand_unlock(child, flags);
		return ret;
	}
	case REQ_PEEK_SIGINFO:
		return peek_siginfo(child, addr, data);
	case REQ_GET_SIGMASK:
	case REQ_SET_SIGMASK:
		return sigmask_request(child, request, addr, data);
	case 0x420c:
	case 0x420d:
	case 0x4210:
	case 0x4211:
		return -EINVAL;
	case REQ_GET_SYSCALL_INFO:
		return get_syscall_info(child, addr, data);
	case REQ_GET_RSEQ_CONFIG: {
		rseq_config_record r{child->rseq.area, child->rseq.length, child->rseq.signature, 0,
				     0};
		unsigned long n = addr < sizeof(r) ? addr : sizeof(r);
		if (n && !to_user(data, &r, n))
			return -EFAULT;
		return sizeof(r);
	}
	case REQ_SET_SYSCALL_INFO:
		return set_syscall_info(child, addr, data);
	default:
		return -EIO;
	}
}

void ptrace_init_child(task_struct *child, bool keep_tracing)
{
	task_struct *me = get_current();
	INIT_LIST_HEAD(&child->ptraced);
	INIT_LIST_HEAD(&child->ptrace_entry);
	child->ptrace = 0;
	child->tracer_cred = nullptr;
	child->ptrace_message = 0;
	child->last_siginfo = nullptr;
	child->parent = child->real_parent;
	if (!keep_tracing || !me->ptrace)
		return;
	child->ptrace = me->ptrace;
	// While me is traced its parent is the tracer, so the child goes to the same tracer with the
	// same recorded credentials.
	tracer_link(child, me->parent, me->tracer_cred);
	// The child is made to stop before it runs user code: a seized one by a trap, the other by a
	// SIGSTOP put straight into its pending set.
	if (child->ptrace & PTRACE_WORD_SEIZED) {
		child->job_state |= JOB_TRAP_STOP;
		thread_flags_set(&child->thread_info, THREAD_SIGNAL_PENDING);
	} else {
		signal_set_add(&child->pending.signal, SIGSTOP);
		thread_flags_set(&child->thread_info, THREAD_SIGNAL_PENDING);
	}
}

bool ptrace_event(int event, unsigned long message)
{
	task_struct *me = get_current();
	u32 word = load_once(me->ptrace);
	if (!(word & PTRACE_WORD_TRACED))
		return false;
	if (word & (1u << (event - 1 + PTRACE_WORD_OPTION_SHIFT))) {
		(void)ptrace_notify_trap(SIGTRAP | (event << 8), message);
		return true;
	}
	/* An exec of a tracee attached the old way without the exec event still traps. */
	if (event == PTRACE_EVENT_EXEC && !(word & PTRACE_WORD_SEIZED)) {
		(void)send_sig(SIGTRAP, me, 0);
		return true;
	}
	return false;
}

long ptrace_call(long request, long upid, unsigned long addr, unsigned long data)
{
	if (request == REQ_TRACE_ME)
		return trace_me();
	task_struct *child = pid_get_task_by_number(int(upid));
	if (!child)
		return -ESRCH;
	long ret;
	if (request == REQ_ATTACH || request == REQ_SEIZE) {
		ret = attach(child, request, addr, data);
	} else {
		// Kill and interrupt also work on a running tracee, so they skip the stopped test and the
		// freeze.
		ret = tracee_check(child, request == REQ_KILL || request == REQ_INTERRUPT);
		if (!ret) {
			ret = ppc_arch_ptrace(child, request, addr, data);
			// A successful detach has already let the tracee go, and it may even be released, so
			// there is no freeze to lift.
			if (ret || request != REQ_DETACH)
				tracee_unfreeze(child);
		}
	}
	task_put(child);
	return ret;
}

long process_vm_readv_call(int upid, unsigned long local, unsigned long liovcnt,
			   unsigned long remote, unsigned long riovcnt, unsigned long flags)
{
	return remote_vm(upid, local, liovcnt, remote, riovcnt, flags, false);
}

long process_vm_writev_call(int upid, unsigned long local, unsigned long liovcnt,
			    unsigned long remote, unsigned long riovcnt, unsigned long flags)
{
	return remote_vm(upid, local, liovcnt, remote, riovcnt, flags, true);
}

} // extern "C"
