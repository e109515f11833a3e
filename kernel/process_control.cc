/*
 * System call 171, process control: per-thread and per-process options,
 * first offered to the capability module's option hook, then dispatched
 * by option number. Secure computing's two modes and the address-space
 * boundaries have their own steps below.
 */
#include <norva/binfmts.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/exec_state.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/futex.h>
#include <norva/mm_area.h>
#include <norva/mnt_idmapping.h>
#include <norva/preempt.h>
#include <norva/process_control.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/seccomp.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

namespace
{

/* The thread flags of the memory-error kill policy and of the I/O flusher. */
constexpr u32 TASK_FLAG_MCE_KILL_SET = 0x80u, TASK_FLAG_MCE_KILL_EARLY = 0x08000000u;
// Both bits make up one setting: option 57 sets and clears them together, and option 58 reports 1
// when both are present.
constexpr u32 TASK_FLAG_IO_FLUSHER = 0x80000u | 0x100000u;
/* Address-space flags: transparent huge pages and the write-execute denial. */
constexpr u32 THP_ADVISED_ONLY = 1u << 23, THP_OFF = 1u << 24;
constexpr long ERR_NOT_SUPPORTED = -524;
constexpr unsigned AUXV_BYTES = sizeof(mm_struct::saved_auxv);

bool user_range_ok(unsigned long addr, unsigned long n)
{
	// Testing addr first keeps TASK_SIZE - addr from going below zero, and the subtraction avoids
	// the wrap that addr + n could have.
	return addr < TASK_SIZE && n <= TASK_SIZE - addr;
}

long put_int(unsigned long addr, s32 v)
{
	if (!user_range_ok(addr, 4))
		return -EFAULT;
	return _copy_to_user(reinterpret_cast<void *>(addr), &v, 4) ? -EFAULT : 0;
}

bool zero(unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0)
{
	return !a && !b && !c && !d;
}

long set_name(task_struct *me, unsigned long addr)
{
	// Bytes are fetched one at a time up to the terminator, so a short name at the very end of
	// mapped memory does not fault. The sixteenth byte stays zero: a name of 20 characters is cut
	// to 15 without an error.
	char name[16] = {};
	for (int i = 0; i < 15; i++) {
		if (!user_range_ok(addr + i, 1) ||
		    _copy_from_user(&name[i], reinterpret_cast<const void *>(addr + i), 1))
			return -EFAULT;
		if (!name[i])
			break;
	}
	// The full 16 bytes are replaced with local interrupts off, so an interrupt handler on this
	// CPU cannot see half of the new name, and no tail of the old one stays.
	unsigned long irq = arch_local_irq_save();
	memcpy(me->comm, name, sizeof(name));
	arch_local_irq_restore(irq);
	return 0;
}

// Option 34 reads the result back: arguments 1 and 1 give 1, 1 and 0 give 0, while 1 and 2 or 0
// and 0 give 2, since the early flag counts just while the set flag is present.
long memory_error_kill(task_struct *me, unsigned long a2, unsigned long a3)
{
	if (a2 == 0 && a3 == 0) {
		me->flags &= ~TASK_FLAG_MCE_KILL_SET;
		return 0;
	}
	if (a2 != 1)
		return -EINVAL;
	me->flags |= TASK_FLAG_MCE_KILL_SET;
	if (a3 == 1)
		me->flags |= TASK_FLAG_MCE_KILL_EARLY;
	else if (a3 == 0)
		me->flags &= ~TASK_FLAG_MCE_KILL_EARLY;
	else if (a3 == 2)
		me->flags &= ~(TASK_FLAG_MCE_KILL_SET | TASK_FLAG_MCE_KILL_EARLY);
	else
		return -EINVAL;
	return 0;
}

int mark_subreaper_descendant(task_struct *child, void *)
{
	signal_state *s = child->signal;
	// A return of 0 ends the descent at this process; one that is already marked is taken to have
	// its subtree marked.
	if (s->has_child_subreaper)
		return 0;
	s->has_child_subreaper = 1;
	/* The init of a pid namespace keeps what is below it. */
	return child->signal->flags & SIGNAL_STATE_UNKILLABLE ? 0 : 1;
}

long set_subreaper(task_struct *me, unsigned long a2)
{
	// Turning the role off leaves the descendants' marks in place. Turning it on marks them under
	// tasklist_lock, which keeps the process tree still during the walk.
	me->signal->is_child_subreaper = a2 != 0;
	if (!a2)
		return 0;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	(void)process_tree_walk(me, mark_subreaper_descendant, nullptr);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	return 0;
}

long huge_pages(task_struct *me, unsigned long a2, unsigned long a3)
{
	// A zero a2 lifts the restriction and takes no further flag; otherwise a3 is 0 or 2. Both bits
	// are cleared before one is set, so they do not add up: a3 of 2 reads back as 3 from option
	// 42, a3 of 0 as 1.
	if (a2 ? (a3 != 0 && a3 != 2) : a3 != 0)
		return -EINVAL;
	mm_struct *mm = me->mm;
	if (!mm)
		return -EINVAL;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	mm->flags &= ~(THP_ADVISED_ONLY | THP_OFF);
	if (a2)
		mm->flags |= (a3 & 2) ? THP_ADVISED_ONLY : THP_OFF;
	up_write(&mm->map_lock);
	return 0;
}

long deny_write_exec(task_struct *me, unsigned long a2)
{
	// Bit 1 is the denial and bit 2 its no-inherit mark, which is refused on its own. The setting
	// is one-way: after 1, another 1 succeeds while 0 or 3 gives -EPERM.
	if (a2 > 3 || a2 == 2)
		return -EINVAL;
	mm_struct *mm = me->mm;
	if (!mm)
		return -EINVAL;
	u32 current_bits = (mm->flags & MM_FLAG_DENY_WX ? 1 : 0) |
			   (mm->flags & MM_FLAG_DENY_WX_NO_INHERIT ? 2 : 0);
	if (current_bits && a2 != current_bits)
		return -EPERM;
	if (a2 & 2)
		mm->flags |= MM_FLAG_DENY_WX_NO_INHERIT;
	if (a2)
		mm->flags |= MM_FLAG_DENY_WX;
	return 0;
}

long aux_vector(task_struct *me, unsigned long addr, unsigned long size)
{
	if (size) {
		// The return is the full vector size whatever was copied, so a call with size 0 asks how
		// large a buffer is needed. A task without an address space yields zeros.
		unsigned long n = size < AUXV_BYTES ? size : AUXV_BYTES;
		mm_struct *mm = me->mm;
		u32 copy[AUXV_BYTES / 4] = {};
		if (mm)
			memcpy(copy, mm->saved_auxv, sizeof(copy));
		if (!user_range_ok(addr, n) ||
		    _copy_to_user(reinterpret_cast<void *>(addr), copy, n))
			return -EFAULT;
	}
	return AUXV_BYTES;
}

/* Option 35: the program file, the saved auxiliary vector or one of eleven boundaries. */
long set_boundaries(task_struct *me, unsigned long sel, unsigned long addr, unsigned long a4,
		    unsigned long a5)
{
	if (a5 || (a4 && sel != 12 && sel != 14 && sel != 15))
		return -EINVAL;
	if (!ns_capable(&init_user_ns, CAP_SYS_RESOURCE))
		return -EPERM;
	mm_struct *mm = me->mm;
	if (!mm)
		return -EINVAL;
	// Here addr is a file descriptor. The file must be regular, on a mount that allows execution,
	// and executable by the caller; the reference from fget is dropped whether or not the checks
	// pass.
	if (sel == 13) {
		file *f = fget(u32(addr));
		if (!f)
			return -EBADF;
		long err = 0;
		if (!mode_is_reg(f->f_inode->mode) || path_is_noexec(&f->f_path))
			err = -EACCES;
		else
			err = inode_permission(&nop_mnt_idmap, f->f_inode, PERM_EXEC);
		if (!err)
			err = mm_exe_file_replace(mm, f);
		fput(f);
		return err;
	}
	if (sel == 12) {
		if (a4 > AUXV_BYTES)
			return -EINVAL;
		u32 copy[AUXV_BYTES / 4] = {};
		if (!user_range_ok(addr, a4) ||
		    _copy_from_user(copy, reinterpret_cast<const void *>(addr), a4))
			return -EFAULT;
		// The last pair of words is forced to zero so that the vector ends with a terminator
		// whatever the caller supplied; a shorter input leaves zeros behind it.
		copy[AUXV_BYTES / 4 - 2] = copy[AUXV_BYTES / 4 - 1] = 0;
		unsigned long irq = arch_local_irq_save();
		memcpy(mm->saved_auxv, copy, sizeof(copy));
		arch_local_irq_restore(irq);
		return 0;
	}
	if (sel < 1 || sel > 11)
		return -EINVAL;
	auto inside = [](unsigned long a) { return a < TASK_SIZE && a >= mmap_min_addr; };
	if (!inside(addr))
		return -EINVAL;
	// Index 1 to 11 matches the selector, so the new value replaces one entry and the whole set is
	// then judged together. One entry out of range, even one not being changed, refuses the call.
	u32 v[12] = {0,
		     mm->code_start,
		     mm->code_end,
		     mm->data_start,
		     mm->data_end,
		     mm->stack_start,
		     mm->heap_start,
		     mm->brk,
		     mm->arg_start,
		     mm->arg_end,
		     mm->env_start,
		     mm->env_end};
	v[sel] = u32(addr);
	down_read(&mm->map_lock);
	vm_area_struct *area = mm_find_vma_at_or_after(mm, addr);
	long err = 0;
	for (int i = 1; i <= 11; i++)
		if (!inside(v[i]))
			err = -EINVAL;
	if (v[1] >= v[2] || v[3] > v[4] || v[6] > v[7] || v[8] > v[9] || v[10] > v[11])
		err = -EINVAL;
	// The heap and data sizes are added in 64 bits, so a large sum cannot wrap and slip under the
	// limit: 0xc0000000 plus 0x60000000 would be 0x20000000 in 32 bits.
	if (u64(v[7] - v[6]) + (v[4] - v[3]) > rlimit_current(RLIMIT_DATA))
		err = -EINVAL;
	// The stack, argument and environment boundaries need a mapping at or above the address; the
	// code, data and heap ones may point past the last mapping.
	if (!err && !area && (sel == 5 || sel >= 8))
		err = -EFAULT;
	if (!err) {
		mm->code_start = v[1];
		mm->code_end = v[2];
		mm->data_start = v[3];
		mm->data_end = v[4];
		mm->stack_start = v[5];
		mm->heap_start = v[6];
		mm->brk = v[7];
		mm->arg_start = v[8];
		mm->arg_end = v[9];
		mm->env_start = v[10];
		mm->env_end = v[11];
	}
	up_read(&mm->map_lock);
	return err;
}

/* The options of the table, after the capability hook. */
long dispatch(u32 option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	task_struct *me = get_current();
	switch (option) {
	case 1:
		if (a2 > SIGNAL_COUNT)
			return -EINVAL;
		preempt_disable();
		me->pdeath_signal = int(a2);
		preempt_enable();
		return 0;
	case 2:
		return put_int(a2, me->pdeath_signal);
	case 3:
		return long(exec_state_get_dumpable(me));
	case 4:
		if (a2 > DUMP_MODE_USER)
			return -EINVAL;
		exec_state_set_dumpable(u32(a2));
		return 0;
	case 5:
		return ppc_get_unalign(me, a2);
	case 6:
		return ppc_set_unalign(me, unsigned(a2));
	case 11:
		return ppc_get_fpexc_mode(me, a2);
	case 12:
		return ppc_set_fpexc_mode(me, unsigned(a2));
	case 13:
		return 0;
	case 14:
		return a2 ? -EINVAL : 0;
	case 15:
		return set_name(me, a2);
	case 16: {
		char name[16] = {};
		memcpy(name, me->comm, 15);
		if (!user_range_ok(a2, sizeof(name)) ||
		    _copy_to_user(reinterpret_cast<void *>(a2), name, sizeof(name)))
			return -EFAULT;
		return 0;
	}
	case 19:
		return ppc_get_endian(me, a2);
	case 20:
		return ppc_set_endian(me, unsigned(a2));
	case 21:
		return seccomp_mode_get();
	case 22:
		return seccomp_control_set(a2, a3);
	case 29:
		// Tasks under policies 1, 2 and 6 keep their slack as it is, and the call still succeeds.
		// For the rest, 0 restores the default slack.
		if (me->policy == 1 || me->policy == 2 || me->policy == 6)
			return 0;
		me->timer_slack_ns = a2 ? u64(a2) : me->default_timer_slack_ns;
		return 0;
	case 30:
		return me->timer_slack_ns > 0x7fffffffull ? -1 : long(me->timer_slack_ns);
	case 33:
		if (!zero(a4, a5))
			return -EINVAL;
		return memory_error_kill(me, a2, a3);
	case 34:
		if (!zero(a2, a3, a4, a5))
			return -EINVAL;
		if (!(me->flags & TASK_FLAG_MCE_KILL_SET))
			return 2;
		return (me->flags & TASK_FLAG_MCE_KILL_EARLY) ? 1 : 0;
	case 35:
		return set_boundaries(me, a2, a3, a4, a5);
	case 36:
		return set_subreaper(me, a2);
	case 37:
		return put_int(a2, me->signal->is_child_subreaper);
	case 38:
		// Just 1 is accepted, so the mark cannot be taken back through this call.
		if (a2 != 1 || !zero(a3, a4, a5))
			return -EINVAL;
		task_set_no_new_privileges(me);
		return 0;
	case 39:
		if (!zero(a2, a3, a4, a5))
			return -EINVAL;
		return task_no_new_privileges(me) ? 1 : 0;
	case 41:
		if (!zero(a4, a5))
			return -EINVAL;
		return huge_pages(me, a2, a3);
	case 42: {
		if (!zero(a2, a3, a4, a5))
			return -EINVAL;
		u32 f = me->mm ? me->mm->flags : 0;
		return (f & THP_OFF) ? 1 : (f & THP_ADVISED_ONLY) ? 3 : 0;
	}
	case 52:
		return -EINVAL;
	case 53:
		return -EINVAL;
	case 57:
		if (!ns_capable(&init_user_ns, CAP_SYS_RESOURCE))
			return -EPERM;
		if (!zero(a3, a4, a5))
			return -EINVAL;
		if (a2 == 1)
			me->flags |= TASK_FLAG_IO_FLUSHER;
		else if (a2 == 0)
			me->flags &= ~TASK_FLAG_IO_FLUSHER;
		else
			return -EINVAL;
		return 0;
	case 58:
		if (!ns_capable(&init_user_ns, CAP_SYS_RESOURCE))
			return -EPERM;
		if (!zero(a2, a3, a4, a5))
			return -EINVAL;
		return (me->flags & TASK_FLAG_IO_FLUSHER) == TASK_FLAG_IO_FLUSHER ? 1 : 0;
	case 65:
		if (!zero(a3, a4, a5))
			return -EINVAL;
		return deny_write_exec(me, a2);
	case 66: {
		if (!zero(a2, a3, a4, a5))
			return -EINVAL;
		u32 f = me->mm ? me->mm->flags : 0;
		return (f & MM_FLAG_DENY_WX ? 1 : 0) | (f & MM_FLAG_DENY_WX_NO_INHERIT ? 2 : 0);
	}
	case 74:
	case 75:
	case 76:
		return -EINVAL;
	case 77:
		if (!zero(a3, a4, a5))
			return -EINVAL;
		if (a2 == 2)
			return me->signal->timer_restore_ids ? 1 : 0;
		if (a2 > 1)
			return -EINVAL;
		me->signal->timer_restore_ids = u8(a2);
		return 0;
	case 78:
		return futex_private_hash_control(a2, a3, a4);
	case 79:
		if (!zero(a4, a5))
			return -EINVAL;
		return ERR_NOT_SUPPORTED;
	case 80:
	case 81:
		return -EINVAL;
	case PROCESS_CONTROL_AUXV:
		if (!zero(a4, a5))
			return -EINVAL;
		return aux_vector(me, a2, a3);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" long process_control_call(u32 option, unsigned long a2, unsigned long a3,
				     unsigned long a4, unsigned long a5)
{
	// The hook's -ENOSYS means the option is not one of its own; another result, success included,
	// is final and dispatch does not run.
	int hook = commoncap_task_prctl(int(option), a2, a3, a4, a5);
	if (hook != -ENOSYS)
		return hook;
	return dispatch(option, a2, a3, a4, a5);
}
