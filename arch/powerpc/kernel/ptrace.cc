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
#include <norva/errno.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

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
constexpr unsigned long TRAP_KEEP = 0xf;
constexpr unsigned GPR_COPY = sizeof(saved_regs), FPR_COPY = 33 * 8;

/* Breakpoint type bits: read, write, translation, the privilege bits. */
constexpr u32 BRK_READ = 0x1, BRK_WRITE = 0x2, BRK_TRANSLATE = 0x4, BRK_PRIV = 0x38;
constexpr u32 BRK_LEN = 8;
constexpr u32 HW_TRIGGER_READ = 0x2, HW_TRIGGER_WRITE = 0x4;
constexpr long HW_HANDLE = 1;
constexpr u8 BRK_FLAG_SET = 0x1;

saved_regs *frame_of(task_struct *t)
{
	return task_thread(t)->user_frame;
}

unsigned long *frame_word(saved_regs *regs, unsigned long idx)
{
	return reinterpret_cast<unsigned long *>(regs) + idx;
}

bool user_range_ok(unsigned long addr, unsigned long n)
{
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
	unsigned long idx = addr / 4;
	u32 v;
	if (idx < IDX_FRAME_END) {
		v = u32(*frame_word(regs, idx));
		if (idx == IDX_MSR)
			v |= task_thread(child)->fp_exception_mode;
	} else if (idx < IDX_FP) {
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
	if (idx == IDX_MSR) {
		regs->msr = (regs->msr & ~MSR_DEBUG_BITS) | (data & MSR_DEBUG_BITS);
	} else if (idx == IDX_TRAP) {
		regs->trap = (regs->trap & TRAP_KEEP) | (data & ~TRAP_KEEP);
	} else if (idx < IDX_TRAP) {
		*frame_word(regs, idx) = data;
	} else if (idx < IDX_FP) {
		return -EIO;
	} else if (idx <= IDX_FPSCR_LO) {
		ppc_flush_fp_to_thread(child);
		*fp_word(child, idx) = u32(data);
		if (idx == IDX_FPSCR_LO)
			*fp_word(child, IDX_FPSCR_HI) = 0;
	} else {
		return -EIO;
	}
	return 0;
}

long get_regs(task_struct *child, unsigned long data)
{
	saved_regs *regs = frame_of(child);
	if (!regs)
		return -EIO;
	saved_regs copy = *regs;
	copy.msr |= task_thread(child)->fp_exception_mode;
	if (!user_range_ok(data, GPR_COPY))
		return -EFAULT;
	return _copy_to_user(reinterpret_cast<void *>(data), &copy, GPR_COPY) ? -EFAULT : 0;
}

long set_regs(task_struct *child, unsigned long data)
{
	saved_regs *regs = frame_of(child);
	if (!regs)
		return -EIO;
	saved_regs in;
	if (!user_range_ok(data, GPR_COPY) ||
	    _copy_from_user(&in, reinterpret_cast<const void *>(data), GPR_COPY))
		return -EFAULT;
	/* gpr, nip; msr's SE and BE only; entry_gpr3..mq; trap above its low bits. */
	memcpy(regs->gpr, in.gpr, sizeof(in.gpr));
	regs->nip = in.nip;
	regs->msr = (regs->msr & ~MSR_DEBUG_BITS) | (in.msr & MSR_DEBUG_BITS);
	regs->entry_gpr3 = in.entry_gpr3;
	regs->ctr = in.ctr;
	regs->link = in.link;
	regs->xer = in.xer;
	regs->ccr = in.ccr;
	regs->mq = in.mq;
	regs->trap = (regs->trap & TRAP_KEEP) | (in.trap & ~TRAP_KEEP);
	return 0;
}

long fp_regs_copy(task_struct *child, unsigned long data, bool set)
{
	if (!frame_of(child))
		return -EIO;
	if (!user_range_ok(data, FPR_COPY))
		return -EFAULT;
	ppc_flush_fp_to_thread(child);
	void *area = task_thread(child)->fp_regs;
	void *user = reinterpret_cast<void *>(data);
	unsigned long left =
	    set ? _copy_from_user(area, user, FPR_COPY) : _copy_to_user(user, area, FPR_COPY);
	return left ? -EFAULT : 0;
}

long get_debug_reg(task_struct *child, unsigned long addr, unsigned long data)
{
	if (addr)
		return -EINVAL;
	const ppc_dabr_state &b = task_thread(child)->dabr_state;
	return put_word(data, (b.address & ~7u) | (b.type & 7));
}

long set_debug_reg(task_struct *child, unsigned long addr, unsigned long data)
{
	if (addr)
		return -EINVAL;
	u32 address = u32(data) & ~7u;
	if (address >= TASK_SIZE)
		return -EIO;
	if (data && !(data & BRK_TRANSLATE))
		return -EIO;
	if (data && (data & (BRK_READ | BRK_WRITE)) && !ppc_data_breakpoint_present())
		return -ENODEV;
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
	if (!b.address && !(b.flags & BRK_FLAG_SET))
		return -ENOENT;
	b.address = 0;
	b.type = 0;
	b.flags = 0;
	return 0;
}

long get_debug_info(unsigned long data)
{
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
	if (saved_regs *regs = frame_of(task))
		regs->msr = (regs->msr & ~clear) | set;
}

} // namespace

extern "C" {

int ppc_data_breakpoint_present(void)
{
	return 1;
}

long ppc_set_hw_debug(task_struct *child, const ppc_hw_breakpoint *bp)
{
	if (bp->version != 1)
		return -ENOTSUPP;
	u32 trig = bp->trigger_type, rw = HW_TRIGGER_READ | HW_TRIGGER_WRITE;
	if (!(trig & rw) || (trig & ~rw) || bp->condition_mode)
		return -EINVAL;
	if (u32(bp->addr) >= TASK_SIZE)
		return -EIO;
	if (bp->addr_mode)
		return -EINVAL;
	ppc_dabr_state &b = task_thread(child)->dabr_state;
	if (b.address)
		return -ENOSPC;
	if (!ppc_data_breakpoint_present())
		return -ENODEV;
	b.address = u32(bp->addr) & ~7u;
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
		return get_regs(child, data);
	case REQ_SET_REGS:
		return set_regs(child, data);
	case REQ_GET_FP_REGS:
		return fp_regs_copy(child, data, false);
	case REQ_SET_FP_REGS:
		return fp_regs_copy(child, data, true);
	case REQ_GET_DEBUG_REG:
		return get_debug_reg(child, addr, data);
	case REQ_SET_DEBUG_REG:
		return set_debug_reg(child, addr, data);
	case REQ_DEL_HW_DEBUG:
		return del_hw_debug(child, data);
	case REQ_SET_HW_DEBUG: {
		ppc_hw_breakpoint bp;
		if (!user_range_ok(data, sizeof(bp)) ||
		    _copy_from_user(&bp, reinterpret_cast<const void *>(data), sizeof(bp)))
			return -EFAULT;
		return ppc_set_hw_debug(child, &bp);
	}
	case REQ_GET_DEBUG_INFO:
		return get_debug_info(data);
	default:
		/* The generic requests come with the tracing core. */
		return -EIO;
	}
}

void ppc_user_enable_single_step(task_struct *task)
{
	set_step_bits(task, MSR_SE, MSR_BE);
	thread_flags_set(task_thread_info(task), THREAD_SINGLE_STEP);
}

void ppc_user_enable_block_step(task_struct *task)
{
	set_step_bits(task, MSR_BE, MSR_SE);
	thread_flags_set(task_thread_info(task), THREAD_SINGLE_STEP);
}

void ppc_user_disable_single_step(task_struct *task)
{
	set_step_bits(task, 0, MSR_SE | MSR_BE);
	thread_flags_clear(task_thread_info(task), THREAD_SINGLE_STEP);
}

void ppc_ptrace_disable(task_struct *task)
{
	ppc_user_disable_single_step(task);
}
}
