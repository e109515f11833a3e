/*
 * The architecture requests of process tracing on a stopped task: the
 * user-area words, the register sets, the data breakpoint; and the
 * single-step switches.
 */
#include <asm/pgtable.h>
#include <asm/ppc_ptrace.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/ptrace.h>
#include <norva/regset.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

// Serves a tracer's requests by reading and changing the stopped task's saved user frame, FP state
// and breakpoint record. ppc_arch_ptrace dispatches: single words go through peek_user and
// poke_user, whole register sets through the regset view, and requests it does not know to the
// generic code. Register writes, by word or by set, let the tracer change only the step bits of
// msr and the upper part of trap. Live FP registers are flushed to the thread state before that
// state is read or written.
enum : long {
	REQ_PEEK_USER = 3,
	REQ_POKE_USER = 6,
	REQ_GET_REGS = 12,
	REQ_SET_REGS = 13,
	REQ_GET_FP_REGS = 14,
	REQ_SET_FP_REGS = 15,
	REQ_GET_DEBUG_REG = 25,
	REQ_SET_DEBUG_REG = 26,
	REQ_DEL_HW_DEBUG = 135,
	REQ_SET_HW_DEBUG = 136,
	REQ_GET_DEBUG_INFO = 137,
};

/* User-area word indexes. */
constexpr unsigned long IDX_MSR = 33, IDX_TRAP = 40, IDX_FRAME_END = 44, IDX_FP = 48,
			IDX_FPSCR_HI = 112, IDX_FPSCR_LO = 113;
constexpr u32 MSR_DEBUG_BITS = MSR_SE | MSR_BE;
// The low four bits of the saved trap word survive each tracer write.
constexpr unsigned long TRAP_KEEP = 0xf;
// The legacy requests move the 44-word frame, 176 bytes, and 33 doubles, 264 bytes: 32 FP
// registers and the FPSCR.
constexpr unsigned GPR_COPY = sizeof(saved_regs), FPR_COPY = 33 * 8;

/* Breakpoint type bits: read, write, translation, the privilege bits. */
constexpr u32 BRK_READ = 0x1, BRK_WRITE = 0x2, BRK_TRANSLATE = 0x4, BRK_PRIV = 0x38;
// DABR matches an aligned doubleword, hence 8 bytes and addresses with the low three bits cleared.
constexpr u32 BRK_LEN = 8;
// These request bits differ in value from BRK_READ and BRK_WRITE and have to be translated, not
// copied.
constexpr u32 HW_TRIGGER_READ = 0x2, HW_TRIGGER_WRITE = 0x4;
// A task has one breakpoint slot, so one constant handle is enough.
constexpr long HW_HANDLE = 1;
constexpr u8 BRK_FLAG_SET = 0x1;

saved_regs *frame_of(task_struct *t)
{
	return task_thread(t)->user_frame;
}

// Treats the frame as an array of words, so idx must stay below IDX_FRAME_END.
unsigned long *frame_word(saved_regs *regs, unsigned long idx)
{
	return reinterpret_cast<unsigned long *>(regs) + idx;
}

bool user_range_ok(unsigned long addr, unsigned long n)
{
	// Comparing n with the space left avoids the wrap that addr + n could have.
	return addr < TASK_SIZE && n <= TASK_SIZE - addr;
}

long put_word(unsigned long data, u32 v)
{
	if (!user_range_ok(data, 4))
		return -EFAULT;
	return _copy_to_user(reinterpret_cast<void *>(data), &v, 4) ? -EFAULT : 0;
}

/* The FP word of the user area: index 48-113, two words a register, high first. */
u32 *fp_word(task_struct *t, unsigned long idx)
{
	// Indexes 48 and 49 share fp_regs[0]; 112 and 113 give fp_regs[32], the FPSCR.
	u64 *d = &task_thread(t)->fp_regs[(idx - IDX_FP) / 2];
	/* The high word is the first in memory on this big-endian processor only. */
	u32 *w = reinterpret_cast<u32 *>(d);
	bool high = (idx - IDX_FP) % 2 == 0;
	constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
	return w + ((high == big_endian) ? 0 : 1);
}

long peek_user(task_struct *child, unsigned long addr, unsigned long data)
{
	saved_regs *regs = frame_of(child);
	if ((addr & 3) || !regs)
		return -EIO;
	// The tracer passes a byte offset: 132 / 4 = 33 is msr.
	unsigned long idx = addr / 4;
	u32 v;
	if (idx < IDX_FRAME_END) {
		v = u32(*frame_word(regs, idx));
		// While FP is off in the frame, the exception mode is held in the thread state alone, so
		// it is merged into the value reported.
		if (idx == IDX_MSR)
			v |= task_thread(child)->fp_exception_mode;
	} else if (idx < IDX_FP) {
		// Indexes 44 to 47 are a gap between the frame and the FP words.
		return -EIO;
	} else if (idx <= IDX_FPSCR_LO) {
		ppc_flush_fp_to_thread(child);
		v = *fp_word(child, idx);
	} else {
		return -EIO;
	}
	return put_word(data, v);
}

long poke_user(task_struct *child, unsigned long addr, unsigned long data)
{
	saved_regs *regs = frame_of(child);
	if ((addr & 3) || !regs)
		return -EIO;
	unsigned long idx = addr / 4;
	// msr and trap are tested before the general range: index 33 is also below IDX_TRAP and would
	// otherwise be stored unfiltered.
	if (idx == IDX_MSR) {
		regs->msr = (regs->msr & ~MSR_DEBUG_BITS) | (data & MSR_DEBUG_BITS);
	} else if (idx == IDX_TRAP) {
		regs->trap = (regs->trap & TRAP_KEEP) | (data & ~TRAP_KEEP);
	} else if (idx < IDX_TRAP) {
		*frame_word(regs, idx) = data;
	} else if (idx < IDX_FP) {
		// Words 41 to 47 cannot be written; those up to 43 can still be read.
		return -EIO;
	} else if (idx <= IDX_FPSCR_LO) {
		// Flushed first, or a later save of the live registers could overwrite the new word.
		ppc_flush_fp_to_thread(child);
		*fp_word(child, idx) = u32(data);
		if (idx == IDX_FPSCR_LO)
			*fp_word(child, IDX_FPSCR_HI) = 0;
	} else {
		return -EIO;
	}
	return 0;
}

/* The bytes of window [start, end) still to take: none once the position has passed it. */
unsigned window_part(const regset_window *w, unsigned start, unsigned end)
{
	// With pos 136, count 40 and the range 136 to 160, the result is 24; the other 16 bytes are
	// left for the next range.
	if (!w->count || w->pos >= end)
		return 0;
	// Callers must handle ranges in ascending order without gaps; a position before start means
	// that one was skipped.
	BUG_ON(w->pos < start);
	return end - w->pos < w->count ? end - w->pos : w->count;
}

void window_advance(regset_window *w, unsigned n)
{
	// A null kbuf marks a user-space source, so just the pointer in use moves.
	if (w->kbuf)
		w->kbuf = static_cast<const char *>(w->kbuf) + n;
	else
		w->ubuf = static_cast<const char *>(w->ubuf) + n;
	w->pos += n;
	w->count -= n;
}

/* The general set: the frame's 44 words, then four that read as zero. */
constexpr unsigned GPR_WORDS = 48, FPR_DOUBLES = 33;
// Byte offsets 132, 160 and 164: where the filtered words split the frame into ranges.
constexpr unsigned GPR_MSR_AT = IDX_MSR * 4, GPR_TRAP_AT = IDX_TRAP * 4,
		   GPR_DAR_AT = GPR_TRAP_AT + 4;

} // namespace

extern "C" {

// Returns the bytes of the buffer left unfilled: a request for 192 takes 176 from the frame and 16
// of zero padding and returns 0, one for 200 returns 8.
int ppc_gpr_get(task_struct *task, const regset *, regset_out out)
{
	saved_regs *regs = frame_of(task);
	if (!regs)
		return -EIO;
	// A copy, so that the merged exception mode does not reach the task's real msr.
	saved_regs copy = *regs;
	copy.msr |= task_thread(task)->fp_exception_mode;
	unsigned n = out.left < GPR_COPY ? out.left : GPR_COPY;
	memcpy(out.buf, &copy, n);
	unsigned pad = out.left - n;
	if (pad > (GPR_WORDS * 4 - GPR_COPY))
		pad = GPR_WORDS * 4 - GPR_COPY;
	memset(static_cast<char *>(out.buf) + n, 0, pad);
	return int(out.left - n - pad);
}

// Walks the window over the frame in order. If a copy fails, the ranges already stored stay
// changed.
int ppc_gpr_set(task_struct *task, const regset *, unsigned pos, unsigned count, const void *kbuf,
		const void *ubuf)
{
	saved_regs *regs = frame_of(task);
	if (!regs)
		return -EIO;
	regset_window w{pos, count, kbuf, ubuf};
	/* gpr, nip; msr's SE and BE only; entry_gpr3..mq; trap above its low bits. */
	if (int err = ppc_regset_copyin(&w, regs, 0, GPR_MSR_AT); err)
		return err;
	// Starts as the current value, so a window that misses msr, or covers part of it, leaves the
	// other bytes as they were.
	unsigned long msr = regs->msr;
	if (int err = ppc_regset_copyin(&w, &msr, GPR_MSR_AT, GPR_MSR_AT + 4); err)
		return err;
	regs->msr = (regs->msr & ~MSR_DEBUG_BITS) | (msr & MSR_DEBUG_BITS);
	// Starts at entry_gpr3 but runs over the six words up to trap, which relies on their being
	// adjacent in saved_regs.
	if (int err = ppc_regset_copyin(&w, &regs->entry_gpr3, GPR_MSR_AT + 4, GPR_TRAP_AT); err)
		return err;
	unsigned long trap = regs->trap;
	if (int err = ppc_regset_copyin(&w, &trap, GPR_TRAP_AT, GPR_DAR_AT); err)
		return err;
	regs->trap = (regs->trap & TRAP_KEEP) | (trap & ~TRAP_KEEP);
	/* dar, dsisr, result and the padding are not the debugger's to write. */
	ppc_regset_copyin_ignore(&w, GPR_DAR_AT, ~0u);
	return 0;
}

int ppc_fpr_get(task_struct *task, const regset *, regset_out out)
{
	if (!frame_of(task))
		return -EIO;
	// The newest values may still be in the FP unit; without the flush the tracer would read stale
	// ones.
	ppc_flush_fp_to_thread(task);
	unsigned n = out.left < FPR_COPY ? out.left : FPR_COPY;
	memcpy(out.buf, task_thread(task)->fp_regs, n);
	return int(out.left - n);
}

int ppc_fpr_set(task_struct *task, const regset *, unsigned pos, unsigned count, const void *kbuf,
		const void *ubuf)
{
	if (!frame_of(task))
		return -EIO;
	// Also needed for a partial write, so that the registers outside the window keep their latest
	// values.
	ppc_flush_fp_to_thread(task);
	regset_window w{pos, count, kbuf, ubuf};
	if (int err = ppc_regset_copyin(&w, task_thread(task)->fp_regs, 0, FPR_COPY); err)
		return err;
	ppc_regset_copyin_ignore(&w, FPR_COPY, ~0u);
	return 0;
}
}

namespace
{

// The order matters: ppc_arch_ptrace selects the general set as index 0 and the FP set as index 1.
constexpr regset ppc_regsets[] = {
    {.get = ppc_gpr_get,
     .set = ppc_gpr_set,
     .active = nullptr,
     .writeback = nullptr,
     .n = GPR_WORDS,
     .size = 4,
     .align = 4,
     .bias = 0,
     .core_note_type = 1,
     .core_note_name = "CORE"},
    {.get = ppc_fpr_get,
     .set = ppc_fpr_set,
     .active = nullptr,
     .writeback = nullptr,
     .n = FPR_DOUBLES,
     .size = 8,
     .align = 8,
     .bias = 0,
     .core_note_type = 2,
     .core_note_name = "CORE"},
};
static_assert(FPR_DOUBLES * 8 == FPR_COPY);

constexpr regset_view ppc_view = {
    .name = "ppc", .machine = 20, .flags = 0, .n = 2, .sets = ppc_regsets};

/* Set the index-th set's first count bytes from the debugger's buffer. */
long regs_from_user(task_struct *child, unsigned index, unsigned count, unsigned long data)
{
	const regset &set = ppc_view.sets[index];
	if (!set.set)
		return -EOPNOTSUPP;
	// The whole range is checked before the setter runs, so a bad buffer is refused with no
	// register changed.
	if (!user_range_ok(data, count))
		return -EFAULT;
	return set.set(child, &set, 0, count, nullptr, reinterpret_cast<const void *>(data));
}

long regs_to_user(task_struct *child, unsigned index, unsigned count, unsigned long data)
{
	return regset_copy_to_user(child, &ppc_view, index, count, reinterpret_cast<void *>(data));
}

long get_debug_reg(task_struct *child, unsigned long addr, unsigned long data)
{
	// addr is the number of the debug register, and 0 is the only one.
	if (addr)
		return -EINVAL;
	const ppc_dabr_state &b = task_thread(child)->dabr_state;
	return put_word(data, (b.address & ~7u) | (b.type & 7));
}

long set_debug_reg(task_struct *child, unsigned long addr, unsigned long data)
{
	if (addr)
		return -EINVAL;
	// The low three bits of data are flags: 0x10001006 means address 0x10001000 with write and
	// translation, stored as type 0x3e.
	u32 address = u32(data) & ~7u;
	if (address >= TASK_SIZE)
		return -EIO;
	// Zero data skips this check and the next and so clears the address; other data must ask for
	// translation.
	if (data && !(data & BRK_TRANSLATE))
		return -EIO;
	if (data && (data & (BRK_READ | BRK_WRITE)) && !ppc_data_breakpoint_present())
		return -ENODEV;
	// Only the thread's record changes here; DABR itself is not written.
	ppc_dabr_state &b = task_thread(child)->dabr_state;
	b.address = address;
	b.type = u16((data & 7) | BRK_PRIV);
	b.len = BRK_LEN;
	b.hw_len = BRK_LEN;
	return 0;
}

long del_hw_debug(task_struct *child, unsigned long data)
{
	if (long(data) != HW_HANDLE)
		return -EINVAL;
	ppc_dabr_state &b = task_thread(child)->dabr_state;
	// Nothing counts as set only when the address is zero and the flag is clear too.
	if (!b.address && !(b.flags & BRK_FLAG_SET))
		return -ENOENT;
	b.address = 0;
	b.type = 0;
	b.flags = 0;
	return 0;
}

long get_debug_info(unsigned long data)
{
	// Zeroed as a whole, so fields not set below reach the tracer as zero, not as old stack
	// content.
	ppc_debug_info info{};
	info.version = 1;
	info.num_data_bps = u32(ppc_data_breakpoint_present());
	info.data_bp_alignment = 4;
	if (!user_range_ok(data, sizeof(info)))
		return -EFAULT;
	return _copy_to_user(reinterpret_cast<void *>(data), &info, sizeof(info)) ? -EFAULT : 0;
}

void set_step_bits(task_struct *task, u32 set, u32 clear)
{
	// Without a user frame there is no msr to change, and the call does nothing.
	if (saved_regs *regs = frame_of(task))
		regs->msr = (regs->msr & ~clear) | set;
}

} // namespace

extern "C" {

// Copies the part of the window inside start to end and moves the window past it. No overlap is
// success; after a failed copy the window has not moved.
int ppc_regset_copyin(regset_window *w, void *target, unsigned start, unsigned end)
{
	unsigned n = window_part(w, start, end);
	if (!n)
		return 0;
	// target stands for offset start: a window at 8 in a range from 0 writes to target + 8.
	char *to = static_cast<char *>(target) + (w->pos - start);
	if (w->kbuf)
		memcpy(to, w->kbuf, n);
	else if (!user_range_ok(w->ubuf, n) || _copy_from_user(to, w->ubuf, n))
		return -EFAULT;
	window_advance(w, n);
	return 0;
}

void ppc_regset_copyin_ignore(regset_window *w, unsigned start, unsigned end)
{
	window_advance(w, window_part(w, start, end));
}

const regset_view *ppc_task_regset_view(task_struct *task)
{
	(void)task;
	return &ppc_view;
}

int ppc_data_breakpoint_present(void)
{
	return 1;
}

long ppc_set_hw_debug(task_struct *child, const ppc_hw_breakpoint *bp)
{
	if (bp->version != 1)
		return -ENOTSUPP;
	u32 trig = bp->trigger_type, rw = HW_TRIGGER_READ | HW_TRIGGER_WRITE;
	// At least one of read and write, no other trigger bit and no condition are accepted.
	if (!(trig & rw) || (trig & ~rw) || bp->condition_mode)
		return -EINVAL;
	if (u32(bp->addr) >= TASK_SIZE)
		return -EIO;
	if (bp->addr_mode)
		return -EINVAL;
	ppc_dabr_state &b = task_thread(child)->dabr_state;
	// A non-zero address means the slot is taken; the tracer has to delete that breakpoint first.
	if (b.address)
		return -ENOSPC;
	if (!ppc_data_breakpoint_present())
		return -ENODEV;
	b.address = u32(bp->addr) & ~7u;
	// A read and write trigger gives 0x38 | 4 | 1 | 2 = 0x3f.
	b.type = u16(BRK_PRIV | BRK_TRANSLATE | ((trig & HW_TRIGGER_READ) ? BRK_READ : 0) |
		     ((trig & HW_TRIGGER_WRITE) ? BRK_WRITE : 0));
	b.len = BRK_LEN;
	b.hw_len = BRK_LEN;
	return HW_HANDLE;
}

long ppc_arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case REQ_PEEK_USER:
		return peek_user(child, addr, data);
	case REQ_POKE_USER:
		return poke_user(child, addr, data);
	case REQ_GET_REGS:
		// Asks for the frame's 176 bytes only, not the four padding words of the 192-byte set.
		return regs_to_user(child, 0, GPR_COPY, data);
	case REQ_SET_REGS:
		return regs_from_user(child, 0, GPR_COPY, data);
	case REQ_GET_FP_REGS:
		return regs_to_user(child, 1, FPR_COPY, data);
	case REQ_SET_FP_REGS:
		return regs_from_user(child, 1, FPR_COPY, data);
	case REQ_GET_DEBUG_REG:
		return get_debug_reg(child, addr, data);
	case REQ_SET_DEBUG_REG:
		return set_debug_reg(child, addr, data);
	case REQ_DEL_HW_DEBUG:
		return del_hw_debug(child, data);
	case REQ_SET_HW_DEBUG: {
		ppc_hw_breakpoint bp;
		// Copied into the kernel once, so the values checked are the ones used even if user memory
		// changes meanwhile.
		if (!user_range_ok(data, sizeof(bp)) ||
		    _copy_from_user(&bp, reinterpret_cast<const void *>(data), sizeof(bp)))
			return -EFAULT;
		return ppc_set_hw_debug(child, &bp);
	}
	case REQ_GET_DEBUG_INFO:
		return get_debug_info(data);
	default:
		return tracer_request_generic(child, request, addr, data);
	}
}

void ppc_user_enable_single_step(task_struct *task)
{
	// Setting one step bit clears the other, so instruction and branch stepping are never on
	// together.
	set_step_bits(task, MSR_SE, MSR_BE);
	thread_flags_set(task_thread_info(task), THREAD_SINGLE_STEP);
}

void ppc_user_enable_block_step(task_struct *task)
{
	set_step_bits(task, MSR_BE, MSR_SE);
	// The same thread flag serves both kinds of stepping; msr tells which one is active.
	thread_flags_set(task_thread_info(task), THREAD_SINGLE_STEP);
}

void ppc_user_disable_single_step(task_struct *task)
{
	// Clears both bits, so it ends either kind of stepping.
	set_step_bits(task, 0, MSR_SE | MSR_BE);
	thread_flags_clear(task_thread_info(task), THREAD_SINGLE_STEP);
}

void ppc_ptrace_disable(task_struct *task)
{
	// Ends stepping, or the task would go on taking trace exceptions once tracing has stopped.
	ppc_user_disable_single_step(task);
}
}
