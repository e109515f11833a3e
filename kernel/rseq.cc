/*
 * Restartable sequences (norva/rseq.h): registration, the events the
 * scheduler and signal delivery raise, and the return-to-user work that
 * writes the CPU fields and applies the abort rule (rseq_exit_check).
 */
#include <norva/errno.h>
#include <norva/jump_label.h>
#include <norva/kstrtox.h>
#include <norva/rseq.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/user_copy.h>

#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/rseq_check.h>
#include <asm/thread_info.h>
#include <asm/pgtable.h>

namespace
{

// Ties a thread to one user memory area and keeps its fields current on the way back to user mode.
// rseq_register checks the area, records it in the task's rseq_state and raises an event, which
// marks the task for work on return. rseq_on_return then consumes the event, rewrites the identity
// fields and, after an interruption, lets rseq_exit_check move the thread out of its section. A
// zero mode means unregistered and keeps these paths away from user memory. Once registered, a
// failed access or check on them ends in a forced SIGSEGV.
bool write_word(unsigned long addr, u32 v)
{
	be32 w = cpu_to_be32(v);
	return !_copy_to_user(reinterpret_cast<void *>(addr), &w, sizeof(w));
}

bool read_word(unsigned long addr, u32 *v)
{
	be32 w;
	if (_copy_from_user(&w, reinterpret_cast<const void *>(addr), sizeof(w)))
		return false;
	*v = be32_to_cpu(w);
	return true;
}

constexpr unsigned long OFF_CPU_ID_START = __builtin_offsetof(rseq_user_area, cpu_id_start);
constexpr unsigned long OFF_CPU_ID = __builtin_offsetof(rseq_user_area, cpu_id);
constexpr unsigned long OFF_CS = __builtin_offsetof(rseq_user_area, cs_hi);
constexpr unsigned long OFF_FLAGS = __builtin_offsetof(rseq_user_area, flags);
constexpr unsigned long OFF_NODE_ID = __builtin_offsetof(rseq_user_area, node_id);
constexpr unsigned long OFF_MM_CID = __builtin_offsetof(rseq_user_area, mm_cid);

/* Writes the identity fields and remembers them as the last written values. */
bool write_ids(rseq_state *s, u32 cpu_start, u32 cpu)
{
	// The remembered copies change only after all four stores succeed. A fault midway leaves user
	// space partly updated, so callers drop the registration or force SIGSEGV.
	if (!write_word(s->area + OFF_CPU_ID_START, cpu_start) ||
	    !write_word(s->area + OFF_CPU_ID, cpu) || !write_word(s->area + OFF_NODE_ID, 0) ||
	    !write_word(s->area + OFF_MM_CID, 0))
		return false;
	s->last_cpu_id_start = cpu_start;
	s->last_cpu_id = cpu;
	s->last_node_id = 0;
	s->last_mm_cid = 0;
	return true;
}

/* Extended areas: user space must have left the identity fields as last written. */
bool ids_unchanged(const rseq_state *s)
{
	u32 start, cpu, node, cid;
	return read_word(s->area + OFF_CPU_ID_START, &start) &&
	       read_word(s->area + OFF_CPU_ID, &cpu) && read_word(s->area + OFF_NODE_ID, &node) &&
	       read_word(s->area + OFF_MM_CID, &cid) && start == s->last_cpu_id_start &&
	       cpu == s->last_cpu_id && node == s->last_node_id && cid == s->last_mm_cid;
}

bool area_in_user_space(unsigned long area, u32 length)
{
	// Subtracting from TASK_SIZE avoids the wrap that area + length could suffer: 16 bytes below
	// the limit, a length of 32 is refused because 32 > 16.
	return area < TASK_SIZE && length <= TASK_SIZE - area;
}

bool user_u64(u64 *v, u64 addr)
{
	// The first test rules out addresses so high that addr + 8 would wrap; the last one accepted
	// is TASK_SIZE - 8.
	if (addr >= u64(TASK_SIZE) || addr + 8 > u64(TASK_SIZE))
		return false;
	be32 w[2];
	if (_copy_from_user(w, reinterpret_cast<const void *>(uintptr_t(addr)), sizeof(w)))
		return false;
	*v = (u64(be32_to_cpu(w[0])) << 32) | be32_to_cpu(w[1]);
	return true;
}

/* The strict descriptor check of a system call's return: true when the thread may go on. */
bool descriptor_acceptable(rseq_state *s, saved_regs *regs)
{
	u32 hi, lo;
	if (!read_word(s->area + OFF_CS, &hi) || !read_word(s->area + OFF_CS + 4, &lo))
		return false;
	if (hi || lo >= TASK_SIZE)
		return !hi && !lo;
	if (!lo)
		return true;
	u32 version, cs_flags;
	u64 start, length;
	if (!read_word(lo, &version) || !read_word(lo + 4, &cs_flags) || version || cs_flags ||
	    !user_u64(&start, lo + 8) || !user_u64(&length, lo + 16))
		return false;
	if (start >= u64(TASK_SIZE) || start + length < start || start + length > u64(TASK_SIZE))
		return false;
	// Unsigned subtraction tests both ends at once. With start 0x1000 and length 16, nip 0x100c
	// gives 12 and is inside, 0x1010 gives 16 and is outside, and 0x0ffc wraps to a huge value,
	// also outside.
	if (u64(regs->nip) - start >= length)
		return true;
	/* A call from inside the section: only an interrupted one that aborts cleanly. */
	return s->rseq_interrupted && rseq_exit_check(regs, s->area, s->signature) == 0;
}

} // namespace

extern "C" {

DEFINE_STATIC_KEY_FALSE(rseq_debug_key);

int rseq_option_debug(char *value)
{
	bool on;
	if (!value || kstrtobool(value, &on))
		return -EINVAL;
	if (on)
		static_key_enable_now(&rseq_debug_key.key);
	else
		static_key_disable_now(&rseq_debug_key.key);
	return 1;
}

void rseq_check_syscall_return(saved_regs *regs)
{
	rseq_state *s = &get_current()->rseq;
	// For an interrupted call inside a section, this test can also move regs->nip to the abort
	// address.
	if (!s->mode || descriptor_acceptable(s, regs))
		return;
	signal_force_segv(SIGSEGV);
}

void rseq_raise_event_for(task_struct *t)
{
	rseq_state *s = &t->rseq;
	if (!s->mode)
		return;
	unsigned long flags = arch_local_irq_save();
	s->rseq_event_switch = 1;
	s->rseq_event_ids = 1;
	thread_flags_set(&t->thread_info, THREAD_NOTIFY_RESUME);
	arch_local_irq_restore(flags);
}

void rseq_state_clear(task_struct *t)
{
	unsigned long irq = arch_local_irq_save();
	t->rseq = rseq_state{};
	t->rseq.last_cpu_id = RSEQ_CPU_ID_UNINITIALISED;
	arch_local_irq_restore(irq);
}

int rseq_raise_event(int result)
{
	rseq_raise_event_for(get_current());
	return result;
}

long rseq_register(unsigned long area, u32 length, u32 flags, u32 signature)
{
	task_struct *t = get_current();
	rseq_state *s = &t->rseq;

	if (flags & RSEQ_FLAG_UNREGISTER) {
		if (flags != RSEQ_FLAG_UNREGISTER || !s->mode || s->area != area ||
		    s->length != length)
			return -EINVAL;
		if (s->signature != signature)
			return -EPERM;
		// The state is cleared only after these stores, so a fault here leaves the thread
		// registered.
		if (!write_word(area + OFF_CPU_ID_START, 0) ||
		    !write_word(area + OFF_CPU_ID, RSEQ_CPU_ID_UNINITIALISED) ||
		    !write_word(area + OFF_NODE_ID, 0) || !write_word(area + OFF_MM_CID, 0)) {
			signal_force_segv(SIGSEGV);
			return -EFAULT;
		}
		rseq_state_clear(t);
		return 0;
	}
	if (flags & ~RSEQ_FLAG_SLICE_EXT)
		return -EINVAL;
	// A second registration never succeeds; the error tells a different area or length from a
	// repeat, and a repeat from a wrong signature.
	if (s->mode) {
		if (s->area != area || s->length != length)
			return -EINVAL;
		return s->signature == signature ? -EBUSY : -EPERM;
	}
	if (length < RSEQ_AREA_BASE_SIZE)
		return -EINVAL;
	// An area at offset 32 passes for the base size (32 & 31 is 0) but not for a longer one (32 &
	// 63 is 32).
	if (area & (length == RSEQ_AREA_BASE_SIZE ? 31 : 63))
		return -EINVAL;
	if (!area_in_user_space(area, length))
		return -EFAULT;
	// A stale section pointer must not be taken for a running section on the first return.
	be32 zero[2] = {cpu_to_be32(0), cpu_to_be32(0)};
	if (_copy_to_user(reinterpret_cast<void *>(area + OFF_CS), zero, sizeof(zero)) ||
	    !write_word(area + OFF_FLAGS, 0))
		return -EFAULT;
	s->area = u32(area);
	s->length = length;
	s->signature = signature;
	/*
	 * Remembered as written, so that the first return's check of an
	 * extended area sees the fields as the kernel left them.
	 */
	if (!write_ids(s, RSEQ_CPU_ID_UNINITIALISED, RSEQ_CPU_ID_UNINITIALISED)) {
		*s = rseq_state{};
		return -EFAULT;
	}
	// Set last, so a half-made registration still counts as none, but before the event, which is
	// ignored while mode is zero.
	s->mode = length == RSEQ_AREA_BASE_SIZE ? RSEQ_MODE_BASE : RSEQ_MODE_EXTENDED;
	return rseq_raise_event(0);
}

void rseq_on_return(saved_regs *regs)
{
	task_struct *t = get_current();
	rseq_state *s = &t->rseq;
	if (!regs || (t->flags & TASK_FLAG_EXITING))
		return;
	// Reading and clearing form one step: an event raised by a later interrupt stays set for the
	// next pass.
	unsigned long irq = arch_local_irq_save();
	bool switched = s->rseq_event_switch;
	s->rseq_event_switch = 0;
	s->rseq_event_ids = 0;
	arch_local_irq_restore(irq);
	if (!switched || !s->mode)
		return;

	// The comparison has to precede write_ids, which would overwrite the values user space left.
	if (s->mode == RSEQ_MODE_EXTENDED && !ids_unchanged(s)) {
		s->error = 0;
		signal_force_segv(SIGSEGV);
		return;
	}
	if (!write_ids(s, 0, 0)) {
		signal_force_segv(SIGSEGV);
		return;
	}
	// A plain system call return skips the abort rule, so its nip and section pointer stay as they
	// are.
	if (s->rseq_interrupted && rseq_exit_check(regs, s->area, s->signature) < 0) {
		s->error = 1;
		signal_force_segv(SIGSEGV);
	}
}

void rseq_on_signal(int sig, saved_regs *regs)
{
	task_struct *t = get_current();
	rseq_state *s = &t->rseq;
	if (!s->mode)
		return;
	if (rseq_exit_check(regs, s->area, s->signature) < 0) {
		s->error = 0;
		signal_force_segv(sig);
	}
	// The new event makes the next return rewrite the fields of a base area; an extended area gets
	// none here.
	if (s->mode == RSEQ_MODE_BASE)
		rseq_raise_event_for(t);
}
}
