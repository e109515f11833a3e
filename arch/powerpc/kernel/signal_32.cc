/*
 * Signal frames of 32-bit user programs: the choice, on the way back to
 * user mode, of whether an interrupted system call runs again; the
 * real-time and the old frame a handler runs on; and the calls that come
 * back from a handler or save and set a user context (119, 172, 249, 256).
 * The frames are user-visible formats, laid out word for word below.
 *
 * A handler returns through the vDSO's trampolines when the address space
 * has the vDSO mapped; only without one does the frame carry its own
 * two-word trampoline.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mm_area.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal_calls.h>
#include <norva/signal_delivery.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/cacheflush.h>
#include <asm/current.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/signal.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>

namespace
{

constexpr unsigned long ALTSTACK_DISARM_ON_USE = 0x80000000u;
constexpr unsigned long MSR_NOT_SAVED = 0x00800000;
constexpr unsigned long FP_MSR_BITS = MSR_FP | MSR_FE0 | MSR_FE1;

constexpr unsigned long RT_CALLER_FRAME = 80, OLD_CALLER_FRAME = 64;
/* Real-time frame: siginfo, then the user context at 0x80. */
constexpr unsigned long RT_CONTEXT = 0x80, RT_SAVE_AREA = 0x140, RT_TRAMPOLINE = 0x308;
/* Old frame: a header of words, then the save area at 0x20. */
constexpr unsigned long OLD_MASK_HIGH = 0x0c, OLD_SIGNAL = 0x10, OLD_HANDLER = 0x14,
			OLD_MASK_LOW = 0x18, OLD_SAVE_ADDR = 0x1c, OLD_SAVE_AREA = 0x20,
			OLD_TRAMPOLINE = 0x1e8;
/* Within the user context. */
constexpr unsigned long CTX_ALTSTACK = 0x08, CTX_SAVE_ADDR = 0x30, CTX_MASK = 0x34,
			CTX_SWAP_SAVE = 0xc0;
/* "li r0,N" for the two returns, then "sc". */
constexpr u32 INSN_LI_R0 = 0x38000000, INSN_SC = 0x44000002;

DEFINE_RATELIMIT_STATE(bad_frame_limit, 5000, 10);

/* The user-side copy of the saved registers and the FP state. */
struct user_save_area {
	u32 regs[44];
	u32 unused[4];
	u64 fp[33]; /* f0-f31, then the FPSCR */
};
static_assert(sizeof(user_save_area) == 456);
static_assert(__builtin_offsetof(user_save_area, fp) == 192);

/* The old frame's header as sigreturn reads it back. */
struct old_frame_header {
	u32 unused[3];
	u32 mask_high;
	u32 signal;
	u32 handler;
	u32 mask_low;
	u32 save_area;
};
static_assert(sizeof(old_frame_header) == 32);
static_assert(__builtin_offsetof(old_frame_header, mask_high) == OLD_MASK_HIGH);
static_assert(__builtin_offsetof(old_frame_header, signal) == OLD_SIGNAL);
static_assert(__builtin_offsetof(old_frame_header, handler) == OLD_HANDLER);
static_assert(__builtin_offsetof(old_frame_header, mask_low) == OLD_MASK_LOW);
static_assert(__builtin_offsetof(old_frame_header, save_area) == OLD_SAVE_ADDR);
static_assert(OLD_SAVE_AREA + sizeof(user_save_area) == OLD_TRAMPOLINE);
static_assert(RT_SAVE_AREA + sizeof(user_save_area) == RT_TRAMPOLINE);

void *uptr(unsigned long a)
{
	return reinterpret_cast<void *>(a);
}

bool put(unsigned long to, const void *from, unsigned long n)
{
	return _copy_to_user(uptr(to), from, n) == 0;
}

bool put_word(unsigned long to, u32 v)
{
	return put(to, &v, sizeof(v));
}

bool get(void *to, unsigned long from, unsigned long n)
{
	return _copy_from_user(to, uptr(from), n) == 0;
}

/* A user range wholly below the user limit whose every page can be read. */
bool readable(unsigned long from, unsigned long n)
{
	if (from >= TASK_SIZE || n > TASK_SIZE - from)
		return false;
	u8 byte;
	for (unsigned long off = 0; off < n; off += PAGE_SIZE)
		if (!get(&byte, from + off, 1))
			return false;
	return n == 0 || get(&byte, from + n - 1, 1);
}

void report_bad_frame(const char *where, unsigned long frame, const saved_regs *regs)
{
	task_struct *t = get_current();
	if (show_unhandled_signals && __ratelimit(&bad_frame_limit))
		pr_info("%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", t->comm, t->pid, where,
			uptr(frame), regs->nip, regs->link);
}

bool on_altstack(const task_struct *t, unsigned long sp)
{
	return sp > t->altstack_base && sp - t->altstack_base <= t->altstack_size;
}

/* The frame's address: below the interrupted stack or at the alternate stack's top. */
unsigned long frame_address(const signal_action *a, const task_struct *t, unsigned long sp,
			    unsigned long size)
{
	if ((a->flags & ACT_ONSTACK) && t->altstack_size &&
	    ((t->altstack_flags & ALTSTACK_DISARM_ON_USE) || !on_altstack(t, sp)))
		sp = t->altstack_base + t->altstack_size;
	return (sp - size) & ~15ul;
}

/* Writes the registers (msr adjusted) and the FP state at a user address. */
bool save_registers(unsigned long to, const saved_regs *regs, const ppc_thread_state *ts)
{
	user_save_area sa{};
	memcpy(sa.regs, regs, sizeof(saved_regs));
	sa.regs[33] &= ~MSR_NOT_SAVED;
	memcpy(sa.fp, ts->fp_regs, sizeof(sa.fp));
	return put(to, &sa, sizeof(sa));
}

/*
 * The handler's return address: the vDSO's trampoline at vdso_offset when
 * the vDSO is mapped, else the two trampoline words written at frame +
 * in_frame and made fetchable; 0 when they cannot be written.
 */
unsigned long return_address(task_struct *t, unsigned long frame, unsigned long in_frame,
			     unsigned long vdso_offset, u32 call)
{
	if (t->mm && t->mm->vdso_base)
		return t->mm->vdso_base + vdso_offset;
	const u32 words[2] = {INSN_LI_R0 | call, INSN_SC};
	unsigned long at = frame + in_frame;
	if (!put(at, words, sizeof(words)))
		return 0;
	flush_icache_word(uptr(at));
	return at;
}

/* The common end of both set-ups: a clear FPSCR, the caller frame, the entry registers. */
bool enter_handler(saved_regs *regs, ppc_thread_state *ts, unsigned long frame,
		   unsigned long caller, unsigned long ret, const signal_delivery *d)
{
	unsigned long sp = frame - caller;
	if (sp >= TASK_SIZE || !put_word(sp, u32(regs->gpr[1])))
		return false;
	ts->fp_regs[32] = 0;
	regs->link = ret;
	regs->gpr[1] = sp;
	regs->gpr[3] = unsigned(d->sig);
	regs->gpr[4] = frame;
	regs->nip = d->action.handler;
	regs->msr &= ~MSR_LE;
	return true;
}

bool rt_frame_fill(const signal_delivery *d, const signal_set *oldset, task_struct *t,
		   unsigned long frame)
{
	saved_regs *regs = task_thread(t)->user_frame;
	ppc_thread_state *ts = task_thread(t);
	unsigned long ctx = frame + RT_CONTEXT;
	const u32 head[5] = {0, 0, u32(t->altstack_base), t->altstack_flags, u32(t->altstack_size)};
	if (!put(ctx, head, sizeof(head)) ||
	    !put_word(ctx + CTX_SAVE_ADDR, u32(frame + RT_SAVE_AREA)) ||
	    !put(ctx + CTX_MASK, oldset, sizeof(*oldset)) ||
	    !save_registers(frame + RT_SAVE_AREA, regs, ts))
		return false;
	unsigned long ret = return_address(t, frame, RT_TRAMPOLINE, VDSO_SIGTRAMP_RT32_OFFSET, 172);
	if (!ret)
		return false;
	u8 info[128] = {};
	memcpy(info, &d->info, sizeof(d->info));
	if (!put(frame, info, sizeof(info)))
		return false;
	if (!enter_handler(regs, ts, frame, RT_CALLER_FRAME, ret, d))
		return false;
	regs->gpr[5] = ctx;
	regs->gpr[6] = frame;
	return true;
}

bool old_frame_fill(const signal_delivery *d, const signal_set *oldset, task_struct *t,
		    unsigned long frame)
{
	saved_regs *regs = task_thread(t)->user_frame;
	ppc_thread_state *ts = task_thread(t);
	const u32 head[5] = {oldset->sig[1], u32(d->sig), u32(d->action.handler), oldset->sig[0],
			     u32(frame + OLD_SAVE_AREA)};
	if (!put(frame + OLD_MASK_HIGH, head, sizeof(head)) ||
	    !save_registers(frame + OLD_SAVE_AREA, regs, ts))
		return false;
	unsigned long ret = return_address(t, frame, OLD_TRAMPOLINE, VDSO_SIGTRAMP32_OFFSET, 119);
	return ret && enter_handler(regs, ts, frame, OLD_CALLER_FRAME, ret, d);
}

using frame_fill = bool (*)(const signal_delivery *, const signal_set *, task_struct *,
			    unsigned long);

/* Places the frame, makes the FP state current and fills it; 1 for a bad frame. */
int frame_set_up(const signal_delivery *d, const signal_set *oldset, task_struct *t,
		 unsigned long size, frame_fill fill, const char *name)
{
	saved_regs *regs = task_thread(t)->user_frame;
	unsigned long frame = frame_address(&d->action, t, regs->gpr[1], size);
	ppc_flush_fp_to_thread(t);
	if (frame < TASK_SIZE && fill(d, oldset, t, frame))
		return 0;
	report_bad_frame(name, frame, regs);
	return 1;
}

/* Whether a failed system call runs again, by its restart error and the handler. */
void syscall_restart(saved_regs *regs, const signal_delivery *d, bool handler)
{
	if ((regs->trap & 0xfffffff0) != 0xc00 || (regs->trap & 1) || !(regs->ccr & CR0_SO))
		return;
	bool restart_block = false;
	switch (regs->gpr[3]) {
	case ERESTARTNOINTR:
		break;
	case ERESTARTSYS:
		if (handler && !(d->action.flags & ACT_RESTART))
			goto interrupted;
		break;
	case ERESTARTNOHAND:
		if (handler)
			goto interrupted;
		break;
	case ERESTART_RESTARTBLOCK:
		if (handler)
			goto interrupted;
		restart_block = true;
		break;
	default:
		return;
	}
	if (restart_block)
		regs->gpr[0] = 0;
	else
		regs->gpr[3] = regs->entry_gpr3;
	regs->nip -= 4;
	regs->result = 0;
	return;
interrupted:
	regs->result = static_cast<unsigned long>(-EINTR);
	regs->gpr[3] = EINTR;
	regs->ccr |= CR0_SO;
}

void altstack_restore(unsigned long from, const saved_regs *regs)
{
	u32 w[3];
	if (!get(w, from, sizeof(w)))
		return;
	user_altstack_args args = {w[0], w[2], w[1]};
	(void)signal_altstack_change(&args, nullptr, regs->gpr[1], ppc_get_min_sigframe_size());
}

} // namespace

extern "C" {

bool show_unhandled_signals = true;

unsigned long ppc_get_min_sigframe_size(void)
{
	return RT_FRAME_SIZE + RT_CALLER_FRAME;
}

int handle_rt_signal32(const signal_delivery *d, const signal_set *oldset, task_struct *t)
{
	return frame_set_up(d, oldset, t, RT_FRAME_SIZE, rt_frame_fill, "handle_rt_signal32");
}

int handle_signal32(const signal_delivery *d, const signal_set *oldset, task_struct *t)
{
	return frame_set_up(d, oldset, t, OLD_FRAME_SIZE, old_frame_fill, "handle_signal32");
}

void ppc_do_signal(saved_regs *regs)
{
	task_struct *t = get_current();
	BUG_ON(regs != task_thread(t)->user_frame);
	task_thread_info(t)->exit_restore |= THREAD_RESTORE_ALL;
	bool restore_saved = task_thread_info(t)->local_flags & TLF_RESTORE_SIGMASK;
	signal_set oldset = restore_saved ? t->saved_sigmask : t->blocked;
	signal_delivery d;
	bool handler = signal_get_for_delivery(&d);
	syscall_restart(regs, &d, handler);
	if (!handler) {
		if (restore_saved) {
			task_thread_info(t)->local_flags &= ~TLF_RESTORE_SIGMASK;
			signal_set_blocked(&t->saved_sigmask);
		}
		regs->trap |= 1;
		return;
	}
	ppc_thread_state *ts = task_thread(t);
	if (ts->dabr_state.address && ts->dabr_state.type)
		ppc_set_breakpoint(&ts->dabr_state);
	rseq_on_signal(d.sig, regs);
	int failed = (d.action.flags & ACT_SIGINFO) ? handle_rt_signal32(&d, &oldset, t)
						    : handle_signal32(&d, &oldset, t);
	regs->trap |= 1;
	task_thread_info(t)->local_flags &= ~TLF_RESTORE_SIGMASK;
	signal_frame_done(failed != 0, &d,
			  thread_flags_read(task_thread_info(t)) & THREAD_SINGLE_STEP);
}

int ppc_restore_regs(saved_regs *regs, unsigned long save_area, int sig)
{
	user_save_area sa;
	if (save_area >= TASK_SIZE || !get(&sa, save_area, sizeof(sa)))
		return -EFAULT;
	task_struct *t = get_current();
	ppc_flush_fp_to_thread(t);
	unsigned long msr = regs->msr, r2 = regs->gpr[2];
	memcpy(regs, sa.regs, sizeof(saved_regs));
	if (sig)
		regs->msr = (msr & ~MSR_LE) | (sa.regs[33] & MSR_LE);
	else {
		regs->msr = msr;
		regs->gpr[2] = r2;
	}
	regs->trap |= 1;
	memcpy(task_thread(t)->fp_regs, sa.fp, sizeof(sa.fp));
	regs->msr &= ~FP_MSR_BITS;
	return 0;
}

int ppc_set_context(unsigned long ctx, saved_regs *regs, int sig)
{
	signal_set mask;
	u32 save_area;
	if (ctx >= TASK_SIZE || !get(&mask, ctx + CTX_MASK, sizeof(mask)) ||
	    !get(&save_area, ctx + CTX_SAVE_ADDR, sizeof(save_area)))
		return -EFAULT;
	signal_set_blocked(&mask);
	return ppc_restore_regs(regs, save_area, sig);
}

/* A restart of the interrupted call must not outlive the handler. */
static void restart_forget(void)
{
	get_current()->restart.fn = restart_none;
}

long sys_rt_sigreturn(saved_regs *regs)
{
	restart_forget();
	unsigned long frame = regs->gpr[1] + RT_CALLER_FRAME;
	if (frame >= TASK_SIZE || ppc_set_context(frame + RT_CONTEXT, regs, 1) < 0) {
		report_bad_frame("sys_rt_sigreturn", frame, regs);
		signal_force_current(SIGSEGV);
		return 0;
	}
	altstack_restore(frame + RT_CONTEXT + CTX_ALTSTACK, regs);
	thread_flags_set(task_thread_info(get_current()), THREAD_RESTORE_ALL);
	return 0;
}

long sys_sigreturn(saved_regs *regs)
{
	restart_forget();
	unsigned long header = regs->gpr[1] + OLD_CALLER_FRAME;
	old_frame_header h;
	if (header >= TASK_SIZE || !get(&h, header, sizeof(h)))
		goto bad;
	{
		signal_set mask = {{h.mask_low, h.mask_high}};
		signal_set_blocked(&mask);
	}
	if (ppc_restore_regs(regs, h.save_area, 1) < 0)
		goto bad;
	thread_flags_set(task_thread_info(get_current()), THREAD_RESTORE_ALL);
	return 0;
bad:
	report_bad_frame("sys_sigreturn", header, regs);
	signal_force_current(SIGSEGV);
	return 0;
}

long ppc_swapcontext(unsigned long old_ctx, unsigned long new_ctx, long ctx_size)
{
	task_struct *t = get_current();
	saved_regs *regs = task_thread(t)->user_frame;
	if (ctx_size < long(USER_CONTEXT_SIZE))
		return -EINVAL;
	unsigned long size = unsigned(ctx_size);
	if (old_ctx) {
		ppc_flush_fp_to_thread(t);
		if (old_ctx >= TASK_SIZE || size > TASK_SIZE - old_ctx)
			return -EFAULT;
		unsigned long save_area = (old_ctx + CTX_SWAP_SAVE) & ~15ul;
		if (!save_registers(save_area, regs, task_thread(t)) ||
		    !put(old_ctx + CTX_MASK, &t->blocked, sizeof(t->blocked)) ||
		    !put_word(old_ctx + CTX_SAVE_ADDR, u32(save_area)))
			return -EFAULT;
	}
	if (new_ctx) {
		if (!readable(new_ctx, size))
			return -EFAULT;
		if (ppc_set_context(new_ctx, regs, 0) < 0) {
			signal_force_exit(SIGSEGV);
			return -EFAULT;
		}
		thread_flags_set(task_thread_info(t), THREAD_RESTORE_ALL);
	}
	return 0;
}

long sys_debug_setcontext(unsigned long ctx, long ndbg, unsigned long dbg)
{
	task_struct *t = get_current();
	saved_regs *regs = task_thread(t)->user_frame;
	for (long i = 0; i < ndbg; i++) {
		u32 op[2];
		if (!get(op, dbg + 8 * unsigned(i), sizeof(op)))
			return -EFAULT;
		unsigned long bit;
		if (op[0] == 1)
			bit = MSR_SE;
		else if (op[0] == 2)
			bit = MSR_BE;
		else
			return -EINVAL;
		regs->msr = op[1] ? regs->msr | bit : regs->msr & ~bit;
	}
	if (!readable(ctx, USER_CONTEXT_SIZE))
		return -EFAULT;
	if (ppc_set_context(ctx, regs, 1) < 0) {
		report_bad_frame("sys_debug_setcontext", ctx, regs);
		signal_force_current(SIGSEGV);
		return 0;
	}
	altstack_restore(ctx + CTX_ALTSTACK, regs);
	thread_flags_set(task_thread_info(t), THREAD_RESTORE_ALL);
	return 0;
}

} // extern "C"
