/*
 * Secure computing, least forms (norva/seccomp.h): the shape check of a
 * classic program, building one from user memory, the mode and the
 * filter chain's sharing and release, and the always-allowed bitmap of
 * a new filter, computed by following the program for each call number.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/seccomp.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

#include <asm/pgtable.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>

namespace
{

/* Instruction codes of the classic set that the bitmap follows. */
constexpr u16 LD_W_ABS = 0x20, JMP_JA = 0x05, JMP_JEQ_K = 0x15, JMP_JGT_K = 0x25, JMP_JGE_K = 0x35,
	      JMP_JSET_K = 0x45, ALU_AND_K = 0x54, RET_K = 0x06, RET_A = 0x16;
constexpr u32 MAX_INSNS = 4096;

bool is_jump(u16 code)
{
	return (code & 0x07) == 0x05;
}

/* Whether prog provably allows call nr: followed with the accumulator first undefined. */
bool allows(const bpf_classic_prog *prog, u32 nr)
{
	u32 acc = 0;
	bool known = false;
	u32 pc = 0;
	for (u32 steps = 0; pc < prog->len && steps <= prog->len; steps++) {
		const bpf_classic_insn &in = prog->insns[pc];
		switch (in.code) {
		case LD_W_ABS:
			if (in.k == 0)
				acc = nr;
			else if (in.k == 4)
				acc = SECCOMP_ARCH_POWERPC;
			else
				return false;
			known = true;
			pc++;
			break;
		case JMP_JA:
			pc += 1 + in.k;
			break;
		case JMP_JEQ_K:
		case JMP_JGT_K:
		case JMP_JGE_K:
		case JMP_JSET_K: {
			if (!known)
				return false;
			bool taken = in.code == JMP_JEQ_K   ? acc == in.k
				     : in.code == JMP_JGT_K ? acc > in.k
				     : in.code == JMP_JGE_K ? acc >= in.k
							    : (acc & in.k) != 0;
			pc += 1 + (taken ? in.jt : in.jf);
			break;
		}
		case ALU_AND_K:
			if (!known)
				return false;
			acc &= in.k;
			pc++;
			break;
		case RET_K:
			return in.k == SECCOMP_RET_ALLOW;
		default:
			return false;
		}
	}
	return false;
}

void filter_put(seccomp_filter *f)
{
	while (f && refcount_dec_and_test(&f->refs)) {
		seccomp_filter *prev = f->prev;
		bpf_prog_destroy(f->prog);
		kfree(f);
		f = prev;
	}
}

} // namespace

extern "C" {

int seccomp_filter_check(const bpf_classic_insn *insns, u32 len)
{
	if (!len || len > MAX_INSNS)
		return -EINVAL;
	for (u32 pc = 0; pc < len; pc++) {
		const bpf_classic_insn &in = insns[pc];
		if (in.code == JMP_JA) {
			if (in.k >= len - pc - 1)
				return -EINVAL;
		} else if (is_jump(in.code)) {
			if (pc + 1 + in.jt >= len || pc + 1 + in.jf >= len)
				return -EINVAL;
		} else if (in.code == LD_W_ABS && (in.k & 3)) {
			return -EINVAL;
		}
	}
	u16 last = insns[len - 1].code;
	return last == RET_K || last == RET_A ? 0 : -EINVAL;
}

int bpf_classic_prog_from_user(bpf_classic_prog **out, const bpf_classic_descriptor *desc,
			       int (*checker)(const bpf_classic_insn *, u32), bool keep)
{
	(void)keep;
	u32 len = desc->len;
	if (!len || len > MAX_INSNS)
		return -EINVAL;
	unsigned long bytes = len * sizeof(bpf_classic_insn);
	if (desc->insns >= TASK_SIZE || bytes > TASK_SIZE - desc->insns)
		return -EFAULT;
	auto *prog = static_cast<bpf_classic_prog *>(kmalloc(sizeof(bpf_classic_prog), GFP_KERNEL));
	if (!prog)
		return -ENOMEM;
	prog->len = len;
	prog->insns = static_cast<bpf_classic_insn *>(kmalloc(bytes, GFP_KERNEL));
	if (!prog->insns) {
		kfree(prog);
		return -ENOMEM;
	}
	int err = 0;
	if (_copy_from_user(prog->insns, reinterpret_cast<const void *>(desc->insns), bytes))
		err = -EFAULT;
	else if (checker)
		err = checker(prog->insns, len);
	if (err) {
		bpf_prog_destroy(prog);
		return err;
	}
	*out = prog;
	return 0;
}

void bpf_prog_destroy(bpf_classic_prog *prog)
{
	if (!prog)
		return;
	kfree(prog->insns);
	kfree(prog);
}

void seccomp_mode_set(task_struct *t, u32 mode, u32 flags)
{
	(void)flags;
	t->seccomp.mode = mode;
	if (mode != SECCOMP_MODE_DISABLED)
		task_thread_info(t)->syscall_work |= SYSCALL_WORK_SECCOMP;
}

void seccomp_fork(task_struct *child)
{
	if (child->seccomp.filter)
		refcount_inc(&child->seccomp.filter->refs);
}

void seccomp_release(task_struct *t)
{
	seccomp_filter *f = t->seccomp.filter;
	t->seccomp.filter = nullptr;
	filter_put(f);
}

bool seccomp_allows_every_call(const u32 *bitmap)
{
	for (u32 w = 0; w + 1 < SECCOMP_BITMAP_WORDS; w++)
		if (bitmap[w] != ~0u)
			return false;
	u32 last = (1u << (SECCOMP_BITMAP_CALLS % 32)) - 1;
	return (bitmap[SECCOMP_BITMAP_WORDS - 1] & last) == last;
}

int seccomp_check_syscall(int nr)
{
	task_struct *me = get_current();
	switch (me->seccomp.mode) {
	case SECCOMP_MODE_STRICT:
		if (nr == 1 || nr == 3 || nr == 4 || nr == 172)
			return 0;
		me->seccomp.mode = SECCOMP_MODE_DEAD;
		signal_force_exit(SIGKILL);
		return 1;
	case SECCOMP_MODE_FILTER:
		/* Only chains that allow every call are accepted until filters run. */
		return 0;
	case SECCOMP_MODE_DEAD:
		WARN_ONCE(1, "seccomp: a killed thread made another system call\n");
		signal_force_exit(SIGKILL);
		return 1;
	default:
		return 0;
	}
}

void seccomp_always_allowed(const bpf_classic_prog *prog, const u32 *prev, u32 *out)
{
	for (u32 w = 0; w < SECCOMP_BITMAP_WORDS; w++)
		out[w] = prev ? prev[w] : ~0u;
	out[SECCOMP_BITMAP_WORDS - 1] &= (1u << (SECCOMP_BITMAP_CALLS % 32)) - 1;
	for (u32 nr = 0; nr < SECCOMP_BITMAP_CALLS; nr++) {
		u32 bit = 1u << (nr % 32);
		if ((out[nr / 32] & bit) && !allows(prog, nr))
			out[nr / 32] &= ~bit;
	}
}

} // extern "C"
