/*
 * Per-thread processor state: the set-up of a new thread's kernel stack so
 * that its first switch lands in the right entry, the start of a new user
 * program, the process-control operations and the data breakpoint.
 */
#include <norva/sched.h>
#include <norva/user_copy.h>
#include <norva/errno.h>
#include <norva/string.h>

#include <asm/hash_defs.h>
#include <asm/current.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/spr.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

namespace
{

// Builds the stack frames from which a new thread first runs, resets registers for a new program
// and keeps per-task control settings. A new thread gets a top frame, holding user registers
// unless it is a kernel thread, and below it a switch frame that kernel_sp points to. The control
// calls change the thread state, the saved user frame or both, so a task without a user frame
// needs separate handling.
constexpr unsigned long MSR_VEC = 0x02000000, MSR_VSX = 0x00800000;
constexpr unsigned long USER_START_MSR = 0xd032; /* EE, PR, ME, IR, DR, RI */

unsigned long &task_flags(task_struct *t)
{
	return *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(t) + TASK_FLAGS);
}

unsigned long stack_at(task_struct *t, unsigned long off)
{
	return reinterpret_cast<unsigned long>(task_stack_base(t)) + off;
}

template <typename T>
T *stack_ptr(task_struct *t, unsigned long off)
{
	return reinterpret_cast<T *>(stack_at(t, off));
}

// False means the address lies outside user space or the copy was incomplete; callers turn it into
// -EFAULT.
bool user_word_store(unsigned long addr, u32 v)
{
	if (addr >= TASK_SIZE)
		return false;
	return !_copy_to_user(reinterpret_cast<void *>(addr), &v, sizeof(v));
}

} // namespace

extern "C" {

/* The current breakpoint in DABR. */
ppc_dabr_state ppc_current_brk;

int ppc_copy_thread(task_struct *task, const clone_request *args)
{
	ppc_thread_state *ts = task_thread(task);
	unsigned long top, entry;

	// A kernel thread has no user registers: its top frame is 16 zero bytes, whose null back chain
	// ends a stack walk.
	if (task_flags(task) & TASK_FLAG_KERNEL_THREAD) {
		top = stack_at(task, THREAD_SIZE - 16);
		memset(stack_ptr<void>(task, THREAD_SIZE - 16), 0, 16);
		ts->user_frame = nullptr;
		entry = reinterpret_cast<unsigned long>(ppc_start_kernel_thread);
	} else {
		top = stack_at(task, USER_FRAME_OFFSET);
		auto *frame = stack_ptr<exception_frame>(task, USER_FRAME_OFFSET);
		frame->marker = FRAME_MARKER;
		saved_regs *regs = &frame->regs;
		// A user thread that starts in a kernel function has no parent registers to inherit, so
		// its frame starts zeroed.
		if (args->fn) {
			frame->back_chain = 0;
			memset(regs, 0, sizeof(*regs));
			entry = reinterpret_cast<unsigned long>(ppc_ret_from_kernel_user_thread);
		} else {
			*regs = *task_thread(get_current())->user_frame;
			// A zero stack keeps the parent's stack pointer, as fork needs.
			if (args->stack)
				regs->gpr[1] = args->stack;
			// Taken after r1 is settled, so the chain leads to the child's own user stack.
			frame->back_chain = regs->gpr[1];
			if (args->flags & CLONE_SETTLS)
				regs->gpr[2] = args->tls;
			entry = reinterpret_cast<unsigned long>(ppc_ret_from_fork);
		}
		// The child owns no live FP or vector state; with these bits clear, its first use of such
		// a unit traps instead of seeing another task's registers.
		regs->msr &= ~(MSR_VEC | MSR_VSX | MSR_FP);
		ts->user_frame = regs;
	}
	// Word 1 of a frame is its saved link register. This must follow the clearing of the top
	// frame, which would wipe it.
	reinterpret_cast<unsigned long *>(top)[1] = entry;

	/* The switch frame below the top one. */
	auto *sw = reinterpret_cast<exception_frame *>(top - INT_FRAME_SIZE);
	memset(sw, 0, sizeof(*sw));
	sw->back_chain = top;
	sw->regs.nip = entry;
	// r14 and r15 are preserved across calls by the ABI, so they can carry the function and its
	// argument to the entry code.
	if (args->fn) {
		sw->regs.gpr[14] = reinterpret_cast<unsigned long>(args->fn);
		sw->regs.gpr[15] = reinterpret_cast<unsigned long>(args->fn_arg);
	}
	ts->kernel_sp = u32(reinterpret_cast<unsigned long>(sw));
	ts->fp_regs_save_to = nullptr;
	return 0;
}

void ppc_start_thread(saved_regs *regs, unsigned long entry, unsigned long sp)
{
	// Thirty registers from r2 on, that is r2 to r31; r1 takes the new stack.
	memset(&regs->gpr[2], 0, 30 * sizeof(regs->gpr[0]));
	regs->gpr[1] = sp;
	regs->ctr = 0;
	regs->link = 0;
	regs->xer = 0;
	regs->ccr = 0;
	regs->mq = 0;
	regs->msr = USER_START_MSR;
	regs->nip = entry;

	// The FP and paired state reset here belongs to the current task, so regs must be its frame
	// too.
	ppc_thread_state *ts = task_thread(get_current());
	ts->fp_load_count = 0;
	ts->fp_load_count2 = 0;
	memset(ts->fp_regs, 0, sizeof(ts->fp_regs));
	memset(ts->ps_regs, 0, sizeof(ts->ps_regs));
	ts->fp_regs_save_to = nullptr;
	memset(ts->gqr_regs, 0, sizeof(ts->gqr_regs));
	ts->gqr_save_to = nullptr;
}

void user_thread_start(saved_regs *regs, unsigned long entry, unsigned long sp)
{
	ppc_start_thread(regs, entry, sp);
}

// A non-null result holds a new reference that the caller has to drop; a count of zero is never
// revived.
void *ppc_try_get_task_stack(task_struct *task)
{
	return refcount_inc_not_zero(&task->stack_refs) ? task_stack_base(task) : nullptr;
}

void ppc_setup_regs_pointer(task_struct *task)
{
	task_thread(task)->user_frame = stack_ptr<saved_regs>(task, USER_FRAME_OFFSET + FRAME_REGS);
}

void ppc_write_dabr(const ppc_dabr_state *brk)
{
	// The low three type bits share the word with the 8-byte aligned address, the next three go to
	// the hook: address 0x10001000 with type 0x3f gives 0x10001007 and 7.
	unsigned long value = brk->address | (brk->type & 7);
	if (ppc_md.set_dabr)
		(void)ppc_md.set_dabr(value, (brk->type >> 3) & 7);
	else
		mtspr(SPR_DABR, value);
}

void ppc_set_breakpoint(const ppc_dabr_state *brk)
{
	ppc_current_brk = *brk;
	ppc_write_dabr(brk);
}

void ppc_flush_thread(void)
{
	ppc_thread_state *ts = task_thread(get_current());
	// Cleared before it is loaded, so the old program's breakpoint is gone from both the thread
	// and the register.
	memset(&ts->dabr_state, 0, sizeof(ts->dabr_state));
	ppc_set_breakpoint(&ts->dabr_state);
}

int ppc_set_fpexc_mode(task_struct *task, unsigned v)
{
	if ((v & 0x80) || v > 3)
		return -EINVAL;
	ppc_thread_state *ts = task_thread(task);
	// Bit 1 of v selects FE0 and bit 0 FE1, so 2 gives FE0 alone.
	ts->fp_exception_mode = (v & 2 ? MSR_FE0 : 0) | (v & 1 ? MSR_FE1 : 0);
	// With FP off in the frame, the mode is kept in the thread state only.
	if (ts->user_frame && (ts->user_frame->msr & MSR_FP))
		ts->user_frame->msr =
		    (ts->user_frame->msr & ~(MSR_FE0 | MSR_FE1)) | ts->fp_exception_mode;
	return 0;
}

int ppc_get_fpexc_mode(task_struct *task, unsigned long addr)
{
	u32 mode = task_thread(task)->fp_exception_mode;
	if (mode & 0x80)
		return -EINVAL;
	u32 v = (mode & MSR_FE0 ? 2 : 0) | (mode & MSR_FE1 ? 1 : 0);
	return user_word_store(addr, v) ? 0 : -EFAULT;
}

int ppc_set_endian(task_struct *task, unsigned v)
{
	saved_regs *regs = task_thread(task)->user_frame;
	if (!regs)
		return -EINVAL;
	// 0 is big-endian and 2 the PowerPC little-endian mode; other values leave msr unchanged.
	if (v == 0)
		regs->msr &= ~MSR_LE;
	else if (v == 2)
		regs->msr |= MSR_LE;
	else
		return -EINVAL;
	return 0;
}

int ppc_get_endian(task_struct *task, unsigned long addr)
{
	saved_regs *regs = task_thread(task)->user_frame;
	if (!regs)
		return -EINVAL;
	return user_word_store(addr, regs->msr & MSR_LE ? 2 : 0) ? 0 : -EFAULT;
}

int ppc_set_unalign(task_struct *task, unsigned v)
{
	task_thread(task)->unaligned_ctl = v;
	return 0;
}

int ppc_get_unalign(task_struct *task, unsigned long addr)
{
	return user_word_store(addr, task_thread(task)->unaligned_ctl) ? 0 : -EFAULT;
}
}
